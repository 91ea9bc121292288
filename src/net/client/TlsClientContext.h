#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

#include "base/Error.h"
#include "base/Result.h"
#include "net/Asio.h"

namespace velmo::net {

struct PooledConn;

// The TLS settings of a client transport: one OpenSSL context, made once, with
// the system's trust store (OpenSSL's default verify paths, so SSL_CERT_FILE
// and SSL_CERT_DIR apply), the peer's certificate verified, TLS 1.2 or later,
// HTTP/1.1 offered by ALPN.
class TlsClientContext {
 public:
  // Loads the trust store. It reads files: not for an I/O thread.
  static Result<std::unique_ptr<TlsClientContext>> New();

  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // Starts TLS on conn's connected socket and completes the handshake. The
  // peer's certificate must chain to a trusted root and be issued for host:
  // as an IP address when host is one, else as a DNS name, which also goes out
  // as the server name (SNI). address names the peer in error texts.
  Task<Error> Handshake(PooledConn& conn, std::string_view host, std::string_view address);

 private:
  TlsClientContext();
  asio::ssl::context ctx_;
};

}  // namespace velmo::net
