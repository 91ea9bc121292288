#include "net/server/TlsServerContext.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace velmo::net {
namespace {

// The ALPN protocol offered, in wire form.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Resumed TLS 1.2 sessions in the server's own cache, per context.
constexpr long kSessionCacheSize = 20480;
constexpr long kSessionTimeout = 3600;  // seconds; also the lifetime of a ticket

// The reason of the newest OpenSSL error, and the queue emptied.
std::string opensslReason() {
  unsigned long e = ERR_peek_last_error();
  std::string out = e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown error" : "unknown error";
  ERR_clear_error();
  return out;
}

// The whole file, or the system's reason it cannot be read.
Result<std::string> readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(std::strerror(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error::New(std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (16u << 20)) {
      ::close(fd);
      return Error::New("larger than 16 MiB");
    }
  }
  ::close(fd);
  return out;
}

// No passphrase: an encrypted key fails instead of prompting on a terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // a client that offers only others is served HTTP/1.1 anyway, without ALPN
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string summarize(X509* cert) {
  char name[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name - 1);
  std::string until = "?";
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1)
    until = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return fmt::format("{}, valid until {}", name, until);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

SSL* TlsServerContext::NewSsl() const { return SSL_new(ctx_); }

Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::Load(const Files& files,
                                                                        const TlsServerContext* previous) {
  const auto certErr = [&](std::string_view why) {
    return Error::New(fmt::format("{}: {}: {}", files.certName, files.certPath, why));
  };
  const auto keyErr = [&](std::string_view why) {
    return Error::New(fmt::format("{}: {}: {}", files.keyName, files.keyPath, why));
  };
  ERR_clear_error();
  Result<std::string> certPem = readAll(files.certPath);
  if (!certPem) return certErr(certPem.error().Text());
  Result<std::string> keyPem = readAll(files.keyPath);
  if (!keyPem) return keyErr(keyPem.error().Text());

  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return Error::New("TLS: " + opensslReason());
  std::shared_ptr<TlsServerContext> out(new TlsServerContext(raw));
  SSL_CTX* ctx = out->ctx_;

  // The certificate, then the rest of the chain in the order given.
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
  X509* leaf = PEM_read_bio_X509_AUX(cb.get(), nullptr, noPassphrase, nullptr);
  if (!leaf) {
    ERR_clear_error();
    return certErr("no PEM certificate in the file");
  }
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  out->summary_ = summarize(leaf);
  X509_free(leaf);
  if (used != 1) return certErr(opensslReason());
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, noPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return certErr(opensslReason());
    }
  }
  // The end of the file ends the chain; anything else there is broken.
  unsigned long last = ERR_peek_last_error();
  if (last && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    return certErr(opensslReason());
  ERR_clear_error();

  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, noPassphrase, nullptr);
  // The buffer held the key: wipe our copy.
  OPENSSL_cleanse(keyPem->data(), keyPem->size());
  if (!key) {
    ERR_clear_error();
    return keyErr("no unencrypted PEM private key in the file");
  }
  const int keyUsed = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (keyUsed != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return keyErr("the private key does not match the certificate in " + files.certPath);
  }

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1) return Error::New("TLS cipher list: " + opensslReason());
  // A client that closes without the close alert ends the stream like one that sends it:
  // the answers are delimited by HTTP, so no truncation goes unseen.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let a write that meets a full socket resume where it stopped;
  // idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // Read whole socket buffers at a time, not a record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  static constexpr unsigned char kSidContext[] = "velmo-serve";
  SSL_CTX_set_session_id_context(ctx, kSidContext, sizeof kSidContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
  SSL_CTX_set_timeout(ctx, kSessionTimeout);
  if (previous) {
    // Ticket keys: name, HMAC secret and AES key.
    unsigned char keys[80];
    if (SSL_CTX_get_tlsext_ticket_keys(previous->ctx_, keys, sizeof keys) == 1)
      SSL_CTX_set_tlsext_ticket_keys(ctx, keys, sizeof keys);
    OPENSSL_cleanse(keys, sizeof keys);
  }
  ERR_clear_error();
  return std::shared_ptr<const TlsServerContext>(std::move(out));
}

}  // namespace velmo::net
