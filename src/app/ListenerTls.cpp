/*
 * Reads the certificate and key settings, where an empty value counts as unset, and loads the pair
 * into a TLS context. The file names stay in files_, so Reload reads the same paths again and not
 * the environment.
 */
#include "app/ListenerTls.h"

#include "base/Env.h"
#include "base/Logger.h"

namespace velmo {
namespace {
constexpr const char* kCert = "VELMO_TLS_CERT";
constexpr const char* kKey = "VELMO_TLS_KEY";
}  // namespace

bool ListenerTls::Requested() { return !env(kCert, "").empty() || !env(kKey, "").empty(); }

std::optional<ListenerTls> ListenerTls::FromEnvironment() {
  const std::string cert = env(kCert, "");
  const std::string key = env(kKey, "");
  if (cert.empty() && key.empty()) return std::nullopt;
  if (cert.empty()) logger::Fatalf("{} 未设置: 已设置 {},两者须同时设置", kCert, kKey);
  if (key.empty()) logger::Fatalf("{} 未设置: 已设置 {},两者须同时设置", kKey, kCert);
  ListenerTls t(net::TlsServerContext::Files{cert, key, kCert, kKey});
  auto ctx = net::TlsServerContext::Load(t.files_);
  if (!ctx) logger::FatalLine("HTTPS 证书无法使用: " + ctx.error().Text());
  t.ctx_ = std::move(*ctx);
  logger::Printf("HTTPS 证书: {}", t.ctx_->Summary());
  return t;
}

void ListenerTls::Reload(net::Server& server) const {
  // This copy keeps the context in use alive while Load works with the bare pointer to it, even if
  // the server's own is replaced meanwhile.
  const std::shared_ptr<const net::TlsServerContext> current = server.Tls();
  auto ctx = net::TlsServerContext::Load(files_, current.get());
  if (!ctx) {
    logger::Line("HTTPS 证书重新加载失败,继续使用原证书: " + ctx.error().Text());
    return;
  }
  // Taken before the move, which leaves *ctx empty.
  const std::string summary = (*ctx)->Summary();
  server.SetTls(std::move(*ctx));
  logger::Printf("HTTPS 证书已重新加载: {}", summary);
}

}  // namespace velmo
