/*
 * Wraps a connected TCP socket in the ClientStream calls and turns asio error codes into Results.
 * A peer's orderly end comes back from a read as 0 bytes, not as an error.
 */
#include "net/proxy/SocketStream.h"

#include "base/Error.h"

namespace velmo::net {
namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

Task<Result<std::size_t>> SocketStream::ReadSome(asio::mutable_buffer b) {
  auto [ec, n] = co_await socket_.async_read_some(b, kAwait);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Error::New("read: " + ec.message());
  co_return n;
}

std::optional<Result<std::size_t>> SocketStream::TryWriteSome(asio::const_buffer b) {
  if (b.size() == 0) return std::size_t{0};
  beast::error_code ec;
  const std::size_t n = socket_.write_some(b, ec);
  // No value means the socket cannot take bytes right now, and the caller waits with WriteSome
  // instead.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec) return Result<std::size_t>(Error::New("write: " + ec.message()));
  return n;
}

Task<Result<std::size_t>> SocketStream::WriteSome(asio::const_buffer b) {
  if (b.size() == 0) co_return std::size_t{0};
  auto [ec, n] = co_await socket_.async_write_some(b, kAwait);
  if (ec) co_return Error::New("write: " + ec.message());
  co_return n;
}

UniqueFd SocketStream::Release() {
  // A socket that is not open, or fails to let go, gives an empty UniqueFd; after success the
  // caller owns the descriptor.
  if (!socket_.is_open()) return UniqueFd();
  beast::error_code ec;
  int fd = socket_.release(ec);
  return ec ? UniqueFd() : UniqueFd(fd);
}

}  // namespace velmo::net
