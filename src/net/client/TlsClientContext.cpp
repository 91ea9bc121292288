/*
 * Builds one OpenSSL client context and runs client handshakes on it. New sets up the whole
 * context before handing it out, and any step that fails returns an Error in place of the object.
 * Handshake then puts the expected peer name on the connection's own SSL object, so the shared
 * context stays unchanged from one host to the next. That name has to be set before the handshake
 * starts, because verification happens during it.
 */
#include "net/client/TlsClientContext.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <exception>
#include <string>

#include "net/client/IdlePool.h"

namespace velmo::net {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The verify result is looked at first because ec alone would not say why the certificate was
// refused.
std::string handshakeFailure(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  if (ec == asio::error::eof) return "connection closed by upstream";
  if (ec == asio::ssl::error::stream_truncated) return "connection closed by upstream (no TLS close)";
  return ec.message();
}

}  // namespace

TlsClientContext::TlsClientContext() : ctx_(asio::ssl::context::tls_client) {}

Result<std::unique_ptr<TlsClientContext>> TlsClientContext::New() {
  std::unique_ptr<TlsClientContext> c;
  try {
    c.reset(new TlsClientContext());
  } catch (const std::exception& e) {
    return Error::New(fmt::format("tls: {}", e.what()));
  }
  SSL_CTX* ctx = c->ctx_.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Error::New("tls: cannot require TLS 1.2");
  // ALPN wants each protocol name behind a length byte: 8, then the 8 characters of http/1.1. The
  // size less one drops the literal's NUL, giving 9 bytes. Unlike the call above, this one returns
  // 0 on success.
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1) != 0) return Error::New("tls: cannot set ALPN");
  boost::system::error_code ec;
  c->ctx_.set_default_verify_paths(ec);
  if (ec) return Error::New(fmt::format("tls: loading the trust store: {}", ec.message()));
  c->ctx_.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Error::New(fmt::format("tls: {}", ec.message()));
  return c;
}

Task<Error> TlsClientContext::Handshake(PooledConn& conn, std::string_view host, std::string_view address) {
  conn.tls = std::make_unique<TlsStream>(conn.sock, ctx_);
  SSL* ssl = conn.tls->native_handle();
  const std::string name(host);  // OpenSSL wants it NUL-terminated
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // An IP address is matched against the certificate's IP entries, and is
    // no server name: no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      co_return Error::New(fmt::format("tls handshake with {}: invalid IP address \"{}\"", address, name));
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
      co_return Error::New(fmt::format("tls handshake with {}: invalid host name \"{}\"", address, name));
  }
  auto [hec] = co_await conn.tls->async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) co_return Error::New(fmt::format("tls handshake with {}: {}", address, handshakeFailure(ssl, hec)));
  co_return Error();
}

}  // namespace velmo::net
