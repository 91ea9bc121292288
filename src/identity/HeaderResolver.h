#pragma once

#include <memory>
#include <string>

#include "identity/Resolver.h"

namespace velmo::identity {

// The field in which the front proxy proves that a request comes through it
// (with HeaderConfig::ProxySecret). The gateway never sends it on to a backend.
inline constexpr const char* kProxySecretField = "X-Velmo-Proxy-Secret";

struct HeaderConfig {
  std::string UIDHeader;    // header carrying the user id; empty means "X-PLX-UID"
  std::string NameHeader;   // header carrying the display name; empty means "X-PLX-Name"
  std::string ProxySecret;  // non-empty: the uid counts only beside kProxySecretField with this value
};

// A trusted front proxy names the user in request headers. Without a proxy
// secret nothing is verified: the gateway must receive only that proxy's
// traffic. With one, a request counts only when its first kProxySecretField
// field holds exactly the secret (compared in constant time); any other is
// ErrUnauthorized, whatever its uid header says.
class headerResolver final : public Resolver {
 public:
  // Expects the defaults already filled in (NewHeader does that).
  explicit headerResolver(HeaderConfig cfg) : cfg_(std::move(cfg)) {}

  [[nodiscard]] std::string LoginURL() const override { return {}; }
  // The first value of the uid header, trimmed of white space; a missing or
  // blank one is ErrUnauthorized, and so is any uid without the proxy secret
  // when one is set. The name header is read the same way and may be empty.
  [[nodiscard]] Result<User> Resolve(const net::Request& r) const override;
  [[nodiscard]] net::HandlerPtr Routes() const override { return nullptr; }

 private:
  HeaderConfig cfg_;
};

[[nodiscard]] std::shared_ptr<Resolver> NewHeader(HeaderConfig cfg);

}  // namespace velmo::identity
