#include "net/server/HijackedStream.h"

#include "base/Error.h"
#include "net/runtime/SocketReadiness.h"
#include "net/server/ServerConn.h"
#include "net/server/ServerErrors.h"

namespace velmo::net {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Error ioError(const char* what, const beast::error_code& ec) {
  return Error::New(std::string(what) + ": " + SystemErrorText(ec));
}

}  // namespace

Task<Result<std::size_t>> HijackedStream::ReadSome(asio::mutable_buffer b) {
  ServerConn& c = conn_;
  if (!c.tls_) {
    auto [ec, n] = co_await c.socket_.async_read_some(b, kAwait);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return ioError("read", ec);
    // No drained mark after a short read: the peer's end may have come with
    // the bytes, and under edge-triggered readiness nothing would announce it.
    co_return n;
  }
  for (;;) {
    TlsConnection::Io io = c.tls_->Read(b.data(), b.size());
    // The socket said it has nothing (no end of stream either): the wait
    // below needs no try of its own.
    if (c.tls_->drained()) SocketReadiness::MarkDrained(c.socket_);
    switch (io.status) {
      case TlsConnection::Status::ok:
        co_return io.n;
      case TlsConnection::Status::closed:
        co_return std::size_t{0};
      case TlsConnection::Status::failed:
        co_return Error::New("read: TLS connection broken");
      case TlsConnection::Status::wantRead:
      case TlsConnection::Status::wantWrite:
        break;
    }
    // Stopped on a write (what OpenSSL had to send first): wait for room instead.
    const auto wait = io.status == TlsConnection::Status::wantWrite ? asio::ip::tcp::socket::wait_write
                                                                     : asio::ip::tcp::socket::wait_read;
    auto [ec] = co_await c.socket_.async_wait(wait, kAwait);
    if (ec) co_return ioError("read", ec);
  }
}

std::optional<Result<std::size_t>> HijackedStream::TryWriteSome(asio::const_buffer b) {
  ServerConn& c = conn_;
  if (b.size() == 0) return std::size_t{0};
  if (!c.tls_) {
    beast::error_code ec;
    const std::size_t n = c.socket_.write_some(b, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec) return Result<std::size_t>(ioError("write", ec));
    return n;
  }
  TlsConnection::Io io = c.tls_->Write(b.data(), b.size());
  if (io.status == TlsConnection::Status::ok) return io.n;
  if (io.status == TlsConnection::Status::wantWrite || io.status == TlsConnection::Status::wantRead) return std::nullopt;
  return Result<std::size_t>(Error::New("write: TLS connection broken"));
}

Task<Result<std::size_t>> HijackedStream::WriteSome(asio::const_buffer b) {
  ServerConn& c = conn_;
  if (b.size() == 0) co_return std::size_t{0};
  if (!c.tls_) {
    auto [ec, n] = co_await c.socket_.async_write_some(b, kAwait);
    if (ec) co_return ioError("write", ec);
    co_return n;
  }
  for (;;) {
    // A write that has to wait is retried with the same bytes, as OpenSSL asks.
    TlsConnection::Io io = c.tls_->Write(b.data(), b.size());
    if (io.status == TlsConnection::Status::ok) co_return io.n;
    if (io.status != TlsConnection::Status::wantWrite && io.status != TlsConnection::Status::wantRead)
      co_return Error::New("write: TLS connection broken");
    const auto wait = io.status == TlsConnection::Status::wantWrite ? asio::ip::tcp::socket::wait_write
                                                                     : asio::ip::tcp::socket::wait_read;
    auto [ec] = co_await c.socket_.async_wait(wait, kAwait);
    if (ec) co_return ioError("write", ec);
  }
}

asio::ip::tcp::socket& HijackedStream::Socket() { return conn_.socket_; }

bool HijackedStream::Tls() const { return conn_.tls_ != nullptr; }

UniqueFd HijackedStream::Release() {
  if (conn_.tls_ || !conn_.socket_.is_open()) return UniqueFd();
  beast::error_code ec;
  int fd = conn_.socket_.release(ec);
  return ec ? UniqueFd() : UniqueFd(fd);
}

}  // namespace velmo::net
