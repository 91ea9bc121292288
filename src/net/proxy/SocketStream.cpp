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

Task<Result<std::size_t>> SocketStream::WriteSome(asio::const_buffer b) {
  if (b.size() == 0) co_return std::size_t{0};
  auto [ec, n] = co_await socket_.async_write_some(b, kAwait);
  if (ec) co_return Error::New("write: " + ec.message());
  co_return n;
}

UniqueFd SocketStream::Release() {
  if (!socket_.is_open()) return UniqueFd();
  beast::error_code ec;
  int fd = socket_.release(ec);
  return ec ? UniqueFd() : UniqueFd(fd);
}

}  // namespace velmo::net
