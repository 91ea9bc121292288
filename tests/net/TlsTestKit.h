#pragma once

// Helpers for tests of HTTPS upstreams: certificates made on the spot with
// OpenSSL, and a small HTTP/1.1 server over TLS on loopback. Header-only so
// that the integration tests can use them too.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "net/Asio.h"

namespace velmo::net::tlstest {

// A certificate and its private key, PEM-encoded.
struct Issued {
  std::string certPem;
  std::string keyPem;
};

namespace detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) throw std::runtime_error("EC key generation failed");
  return k;
}

inline void addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key named cn, signed by issuer (itself when null). sans:
// "IP:127.0.0.1,DNS:localhost"; empty for a CA.
inline Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                     const std::string& sans) {
  static std::atomic<long> serial{1000};
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  if (ca) {
    addExt(c.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    addExt(c.get(), &ctx, NID_ext_key_usage, "serverAuth");
  }
  if (!sans.empty()) addExt(c.get(), &ctx, NID_subject_alt_name, sans);
  if (X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
    throw std::runtime_error("signing the certificate failed");
  return c;
}

template <class F>
std::string pem(F write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string certPem(X509* c) {
  return pem([c](BIO* b) { PEM_write_bio_X509(b, c); });
}
inline std::string keyPem(EVP_PKEY* k) {
  return pem([k](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace detail

// A certificate authority of its own, made for one test.
class TestCa {
 public:
  explicit TestCa(const std::string& name = "velmo test CA")
      : key_(detail::newKey()), cert_(detail::makeCert(key_.get(), name, nullptr, nullptr, true, "")) {}

  [[nodiscard]] std::string CertPem() const { return detail::certPem(cert_.get()); }

  // A server certificate named cn for sans ("IP:127.0.0.1,DNS:localhost") signed by this CA.
  [[nodiscard]] Issued Issue(const std::string& sans, const std::string& cn = "server") const {
    detail::Key k = detail::newKey();
    detail::Cert c = detail::makeCert(k.get(), cn, cert_.get(), key_.get(), false, sans);
    return {detail::certPem(c.get()), detail::keyPem(k.get())};
  }

  // A server certificate for sans that signs itself.
  static Issued SelfSigned(const std::string& sans) {
    detail::Key k = detail::newKey();
    detail::Cert c = detail::makeCert(k.get(), "server", nullptr, nullptr, false, sans);
    return {detail::certPem(c.get()), detail::keyPem(k.get())};
  }

 private:
  detail::Key key_;
  detail::Cert cert_;
};

// A file with the given content, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/velmo-tls-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = tmpl;
    std::ofstream(path_) << content;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the server saw of one request.
struct TlsSeen {
  std::string method;
  std::string target;
  std::string host;
  std::string body;
  std::string sni;  // the server name the client sent; empty: none
  bool tls = true;
};

// An HTTP/1.1 server over TLS on 127.0.0.1 (ephemeral port), with a thread of
// its own. Each request is answered by `answer` (the whole answer as sent:
// status line, header, body). Connections are kept alive unless closeAfterAnswer.
class TlsTestServer {
 public:
  using Request = http::request<http::string_body>;
  using Answer = std::function<std::string(const Request&)>;

  struct Options {
    bool closeAfterAnswer = false;  // close the connection after each answer (no TLS close)
    // End the TLS session after the first answer (a close alert in the same
    // TCP segment as the answer) but leave the TCP connection open.
    bool tlsCloseWithAnswer = false;
    bool alsoPlain = false;         // serve plain HTTP too on the same port (told apart by the first byte)
  };

  TlsTestServer(const Issued& cert, Answer answer) : TlsTestServer(cert, std::move(answer), Options{}) {}
  TlsTestServer(const Issued& cert, Answer answer, Options opts)
      : ssl_(asio::ssl::context::tls_server), answer_(std::move(answer)), opts_(opts), acceptor_(io_) {
    ssl_.use_certificate_chain(asio::buffer(cert.certPem));
    ssl_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsTestServer() {
    io_.stop();
    thread_.join();
  }
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  [[nodiscard]] int accepted() const { return accepted_.load(); }
  // Connections closed after an answer (closeAfterAnswer, tlsCloseWithAnswer) so far.
  [[nodiscard]] int closed() const { return closed_.load(); }
  [[nodiscard]] std::vector<TlsSeen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // A plain 200 answer with body.
  static std::string Ok(const std::string& body, const std::string& extraFields = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraFields + "\r\n" +
           body;
  }

 private:
  static constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      accepted_++;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  Task<void> serve(asio::ip::tcp::socket sock) {
    if (opts_.alsoPlain) {
      char first = 0;
      auto [ec, n] = co_await sock.async_receive(asio::buffer(&first, 1), asio::socket_base::message_peek, kAwait);
      if (ec || n == 0) co_return;
      if (first != 0x16) {  // not a TLS handshake record
        co_await exchange(sock, "", false);
        co_return;
      }
    }
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), ssl_);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (hec) co_return;
    const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await exchange(s, sni ? sni : "", true);
  }

  template <class Stream>
  Task<void> exchange(Stream& s, std::string sni, bool tls) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      auto [rec, n] = co_await http::async_read(s, buf, parser, kAwait);
      if (rec) co_return;
      const Request& req = parser.get();
      {
        std::lock_guard lock(mu_);
        seen_.push_back(TlsSeen{std::string(req.method_string()), std::string(req.target()),
                                std::string(req[http::field::host]), req.body(), sni, tls});
      }
      std::string answer = answer_(req);
      if constexpr (!std::is_same_v<Stream, asio::ip::tcp::socket>) {
        if (opts_.tlsCloseWithAnswer) {
          co_await answerThenTlsClose(s, answer);
          co_return;
        }
      }
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer), kAwait);
      if (wec || opts_.closeAfterAnswer) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(s).shutdown(asio::socket_base::shutdown_both, ignored);
        beast::get_lowest_layer(s).close(ignored);
        closed_++;
        co_return;
      }
    }
  }

  // The io_context ends before what its connections use (their TLS streams
  // included).
  asio::ssl::context ssl_;
  Answer answer_;
  Options opts_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex mu_;
  std::vector<TlsSeen> seen_;
  // The answer and a close alert leave in one segment (corked); the TCP
  // connection stays open until the client closes it.
  template <class Stream>
  Task<void> answerThenTlsClose(Stream& s, const std::string& answer) {
    const int fd = s.next_layer().native_handle();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer), kAwait);
    if (wec) co_return;
    // The alert is written as the shutdown starts; the shutdown then waits
    // for the client's alert (or its end of the connection).
    asio::steady_timer done(io_, asio::steady_timer::time_point::max());
    s.async_shutdown([&done](const boost::system::error_code&) { done.cancel(); });
    int off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    closed_++;
    (void)co_await done.async_wait(kAwait);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A blocking HTTPS client for one connection, trusting the PEM CA given (the
// system store is not consulted). Reads and writes give up after 20 s.
class TlsTestClient {
 public:
  using Response = http::response<http::string_body>;
  struct Options {
    int maxVersion = 0;              // TLS1_2_VERSION to stay below 1.3; 0: any
    SSL_SESSION* resume = nullptr;   // a session to resume (not taken over)
    std::string alpn = "http/1.1";   // offered; empty: no ALPN
    std::string sni;                 // server name sent; empty: none
  };

  TlsTestClient(int port, const std::string& caPem) : TlsTestClient(port, caPem, Options{}) {}
  TlsTestClient(int port, const std::string& caPem, const Options& opts)
      : ctx_(asio::ssl::context::tls_client), stream_(io_, ctx_) {
    ctx_.add_certificate_authority(asio::buffer(caPem));
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    SSL* ssl = stream_.native_handle();
    if (opts.maxVersion) SSL_set_max_proto_version(ssl, opts.maxVersion);
    if (opts.resume) SSL_set_session(ssl, opts.resume);
    if (!opts.alpn.empty()) {
      std::string wire(1, static_cast<char>(opts.alpn.size()));
      wire += opts.alpn;
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
    if (!opts.sni.empty()) SSL_set_tlsext_host_name(ssl, opts.sni.c_str());
    boost::system::error_code ec;
    auto& sock = stream_.next_layer();
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) {
      error_ = "connect: " + ec.message();
      return;
    }
    timeval tv{20, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    stream_.handshake(asio::ssl::stream_base::client, ec);
    if (ec) error_ = "handshake: " + ec.message();
  }

  // Empty when the handshake succeeded.
  [[nodiscard]] const std::string& error() const { return error_; }
  // The server certificate's common name.
  [[nodiscard]] std::string PeerName() {
    X509* c = SSL_get1_peer_certificate(stream_.native_handle());
    if (!c) return "";
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn);
    X509_free(c);
    return cn;
  }
  [[nodiscard]] std::string Alpn() {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  [[nodiscard]] bool Reused() { return SSL_session_reused(stream_.native_handle()) == 1; }
  [[nodiscard]] int Version() { return SSL_version(stream_.native_handle()); }
  [[nodiscard]] std::string Cipher() { return SSL_get_cipher_name(stream_.native_handle()); }
  // The session to resume later (TLS 1.3 tickets come with the first answer:
  // call after a response was read). Free with SSL_SESSION_free.
  [[nodiscard]] SSL_SESSION* Session() { return SSL_get1_session(stream_.native_handle()); }

  // Ends the connection with a reset, whatever is still in flight.
  void Reset() {
    auto& sock = stream_.next_layer();
    linger l{1, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    boost::system::error_code ec;
    sock.close(ec);
  }
  bool Send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(bytes), ec);
    return !ec;
  }
  // The next response; status 0 when none could be read in full.
  Response Read() {
    boost::system::error_code ec;
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    http::read(stream_, buf_, p, ec);
    if (!ec) return p.release();
    Response none;
    none.result(0u);
    return none;
  }
  // Exactly n bytes after what Read took (less when the connection ends first).
  std::string ReadBytes(std::size_t n) {
    const std::size_t kept = std::min(n, buf_.size());
    std::string out(static_cast<const char*>(buf_.data().data()), kept);
    buf_.consume(kept);
    boost::system::error_code ec;
    char b[16384];
    while (out.size() < n && !ec) {
      std::size_t got = stream_.read_some(asio::buffer(b, std::min(sizeof b, n - out.size())), ec);
      out.append(b, got);
    }
    return out;
  }
  Response Get(const std::string& target) {
    if (!Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return Response{};
    return Read();
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  beast::flat_buffer buf_;
  std::string error_;
};

}  // namespace velmo::net::tlstest
