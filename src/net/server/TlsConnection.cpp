#include "net/server/TlsConnection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmo::net {
namespace {

// OpenSSL's own socket BIO writes with write(2): a client gone meanwhile
// would raise SIGPIPE and end the process. This one sends with MSG_NOSIGNAL,
// and reads with recv, on the connection's socket kept as the BIO's data. A
// short receive is noted: the socket is drained, and a read that has its
// bytes need not ask again only to meet EAGAIN.
TlsConnection::Socket& sockOf(BIO* b) { return *static_cast<TlsConnection::Socket*>(BIO_get_data(b)); }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(sockOf(b).fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  TlsConnection::Socket& s = sockOf(b);
  const ssize_t n = ::recv(s.fd, out, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  s.shortRead = n > 0 && n < len;
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the socket: nothing to flush. Everything else: unsupported.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "velmo socket");
    BIO_meth_set_write(meth, bioWrite);
    BIO_meth_set_read(meth, bioRead);
    BIO_meth_set_ctrl(meth, bioCtrl);
    BIO_meth_set_create(meth, bioCreate);
    return meth;
  }();
  return m;
}

}  // namespace

TlsConnection::TlsConnection(SSL* ssl, int fd) : ssl_(ssl) {
  sock_.fd = fd;
  // The BIO does not own the descriptor: the connection's socket closes it.
  BIO* bio = BIO_new(socketMethod());
  if (bio) {
    BIO_set_data(bio, &sock_);
    SSL_set_bio(ssl_, bio, bio);
  }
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
  drained_ = false;
  while (io.n < size) {
    std::size_t got = 0;
    sock_.shortRead = false;
    const int r = SSL_read_ex(ssl_, p + io.n, size - io.n, &got);
    if (r == 1) {
      io.n += got;
      // The socket was drained by this read and OpenSSL holds nothing more:
      // another read would only meet EAGAIN.
      if (sock_.shortRead && SSL_pending(ssl_) == 0 && SSL_has_pending(ssl_) == 0) {
        drained_ = readBlocked_ = true;
        break;
      }
      continue;
    }
    const Status st = status(r);
    drained_ = st == Status::wantRead;
    readBlocked_ = drained_ || st == Status::wantWrite;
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
