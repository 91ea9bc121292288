#include "identity/HeaderResolver.h"

#include "base/Crypto.h"
#include "base/Strings.h"
#include "identity/Errors.h"

namespace velmo::identity {

namespace {

// The first value of the header, trimmed; empty when it is missing. Field
// names compare without regard to case, and find() gives the first of
// several fields with the same name.
std::string firstValue(const net::Headers& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end()) return {};
  return std::string(TrimSpace(it->value()));
}

}  // namespace

Result<User> headerResolver::Resolve(const net::Request& r) const {
  if (!cfg_.ProxySecret.empty()) {
    // Exactly as set: the front proxy writes the field itself, nothing to trim.
    auto it = r.header.find(kProxySecretField);
    if (it == r.header.end() || !ConstantTimeEqual(it->value(), cfg_.ProxySecret)) return ErrUnauthorized;
  }
  std::string uid = firstValue(r.header, cfg_.UIDHeader);
  if (uid.empty()) return ErrUnauthorized;
  return User{.UID = std::move(uid), .Name = firstValue(r.header, cfg_.NameHeader)};
}

std::shared_ptr<Resolver> NewHeader(HeaderConfig cfg) {
  if (cfg.UIDHeader.empty()) cfg.UIDHeader = "X-PLX-UID";
  if (cfg.NameHeader.empty()) cfg.NameHeader = "X-PLX-Name";
  return std::make_shared<headerResolver>(std::move(cfg));
}

}  // namespace velmo::identity
