#pragma once

#include <openssl/ssl.h>

#include <cstddef>

namespace velmo::net {

// One server-side TLS session straight on a non-blocking socket's descriptor
// (a socket BIO of its own that never raises SIGPIPE: no memory BIOs, no copies). Every call does what the
// socket allows now and says what it waits for; the caller does the waiting.
class TlsConnection {
 public:
  enum class Status {
    ok,         // done (a read: bytes or end of stream, see Io::n)
    wantRead,   // the socket has no more input now: wait until it is readable
    wantWrite,  // the socket takes no more now: wait until it is writable
    closed,     // the peer ended the session (close alert)
    failed,     // a protocol or socket error; the connection is unusable
  };
  struct Io {
    Status status = Status::ok;
    std::size_t n = 0;
  };

  // Takes ssl (from TlsServerContext::NewSsl) and binds it to fd.
  TlsConnection(SSL* ssl, int fd);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  Status Handshake();
  // Reads decrypted bytes into b until it is full or the socket has no more;
  // ok with n > 0, or the status that stopped it before any byte came.
  Io Read(void* b, std::size_t size);
  Io Write(const void* b, std::size_t size);
  // Sends the close alert if the socket takes it now; never waits for the peer's.
  void SendClose();
  // Whether the last read stopped on the socket (no more input, or no room
  // for what OpenSSL had to send first), so no whole record waits in
  // OpenSSL's buffer: the next read needs the socket to become ready.
  [[nodiscard]] bool readBlocked() const { return readBlocked_; }
  // Whether the last read found the socket without input (it read until EAGAIN).
  [[nodiscard]] bool drained() const { return drained_; }
  // A handshake failed because the client spoke plain HTTP.
  [[nodiscard]] bool plainHttp() const { return plainHttp_; }

 private:
  Status status(int ret);
 public:
  // What the socket BIO works on: the descriptor, and whether a receive came
  // back shorter than asked for (the socket had no more then).
  struct Socket {
    int fd = -1;
    bool shortRead = false;
  };

 private:
  SSL* ssl_;
  Socket sock_;
  bool readBlocked_ = false;
  bool drained_ = false;
  bool plainHttp_ = false;
};

}  // namespace velmo::net
