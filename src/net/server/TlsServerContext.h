#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/Error.h"
#include "base/Result.h"

namespace velmo::net {

// The server side of TLS on the listener: one OpenSSL context holding the
// certificate chain and its key, made from PEM files and never changed after.
// A renewal makes a new one; each connection keeps the context it began with
// (its SSL holds a reference), so open connections outlive a swap.
//
// Settings: TLS 1.2 and 1.3; for 1.2 only ECDHE key exchange with AEAD ciphers
// (forward secrecy, no CBC), for 1.3 OpenSSL's defaults (all AEAD); the
// client's order of preference; ALPN "http/1.1"; no renegotiation; session
// resumption by tickets (1.2 and 1.3) and by a server-side cache (1.2 ids).
class TlsServerContext {
 public:
  // The TLS 1.2 cipher list.
  static constexpr const char* kCiphers12 =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

  // The files and the names error texts use for them (the settings they came from).
  struct Files {
    std::string certPath;  // PEM: the certificate, then the chain if any
    std::string keyPath;   // PEM: its private key, unencrypted
    std::string certName = "certificate";
    std::string keyName = "key";
  };

  // Reads the files (blocking: not for an I/O thread). Errors begin with the
  // name of the file at fault: "VELMO_TLS_KEY: /etc/x.key: the private key
  // does not match the certificate". Key material never appears in them.
  // previous (may be null): its session ticket keys are taken over, so that
  // clients resume their sessions across a renewal.
  static Result<std::shared_ptr<const TlsServerContext>> Load(const Files& files,
                                                              const TlsServerContext* previous = nullptr);

  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // A new server-side SSL for one connection; null when OpenSSL is out of memory.
  [[nodiscard]] SSL* NewSsl() const;
  // The certificate's subject and expiry, for the log ("CN=example.org, valid until 2027-03-01").
  [[nodiscard]] const std::string& Summary() const { return summary_; }

 private:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
  std::string summary_;
};

}  // namespace velmo::net
