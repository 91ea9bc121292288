#include "net/server/TlsConnection.h"

#include <openssl/err.h>

namespace velmo::net {

TlsConnection::TlsConnection(SSL* ssl, int fd) : ssl_(ssl) {
  SSL_set_fd(ssl_, fd);
  SSL_set_accept_state(ssl_);
}

TlsConnection::~TlsConnection() { SSL_free(ssl_); }

TlsConnection::Status TlsConnection::status(int ret) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Status::wantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::wantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Status::closed;
    default:
      break;
  }
  // The thread's error queue must be left empty for the next connection on it.
  const unsigned long e = ERR_peek_last_error();
  if (e && ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_HTTP_REQUEST) plainHttp_ = true;
  ERR_clear_error();
  return Status::failed;
}

TlsConnection::Status TlsConnection::Handshake() {
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return Status::ok;
  return status(r);
}

TlsConnection::Io TlsConnection::Read(void* b, std::size_t size) {
  auto* p = static_cast<unsigned char*>(b);
  Io io;
  readBlocked_ = false;
  while (io.n < size) {
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_, p + io.n, size - io.n, &got);
    if (r == 1) {
      io.n += got;
      continue;
    }
    const Status st = status(r);
    if (st == Status::wantRead) readBlocked_ = true;
    // Bytes first; what stopped the read is met again by the next one.
    if (io.n == 0) io.status = st;
    break;
  }
  return io;
}

TlsConnection::Io TlsConnection::Write(const void* b, std::size_t size) {
  Io io;
  std::size_t put = 0;
  const int r = SSL_write_ex(ssl_, b, size, &put);
  if (r == 1) {
    io.n = put;
    return io;
  }
  io.status = status(r);
  return io;
}

void TlsConnection::SendClose() {
  // Without waiting for the peer's alert: the socket closes next.
  if (SSL_is_init_finished(ssl_)) {
    SSL_set_quiet_shutdown(ssl_, 0);
    (void)SSL_shutdown(ssl_);
  }
  ERR_clear_error();
}

}  // namespace velmo::net
