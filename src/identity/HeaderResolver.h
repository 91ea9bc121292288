#pragma once

#include <memory>
#include <string>

#include "identity/Resolver.h"

namespace velmo::identity {

struct HeaderConfig {
  std::string UIDHeader;   // header carrying the user id; empty means "X-PLX-UID"
  std::string NameHeader;  // header carrying the display name; empty means "X-PLX-Name"
};

// A trusted front proxy names the user in request headers. Nothing is
// verified: the gateway must receive only that proxy's traffic.
class headerResolver final : public Resolver {
 public:
  // Expects the defaults already filled in (NewHeader does that).
  explicit headerResolver(HeaderConfig cfg) : cfg_(std::move(cfg)) {}

  [[nodiscard]] std::string LoginURL() const override { return {}; }
  // The first value of the uid header, trimmed of white space; a missing or
  // blank one is ErrUnauthorized. The name header is read the same way and
  // may be empty.
  [[nodiscard]] Result<User> Resolve(const net::Request& r) const override;
  [[nodiscard]] net::HandlerPtr Routes() const override { return nullptr; }

 private:
  HeaderConfig cfg_;
};

[[nodiscard]] std::shared_ptr<Resolver> NewHeader(HeaderConfig cfg);

}  // namespace velmo::identity
