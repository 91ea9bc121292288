#pragma once

#include <memory>
#include <string>

#include "identity/Resolver.h"

namespace velmo::identity {

struct SingleConfig {
  std::string UID;
  std::string Name;
};

// One fixed local user: every request resolves to it, none fails.
class singleResolver final : public Resolver {
 public:
  explicit singleResolver(SingleConfig cfg) : cfg_(std::move(cfg)) {}

  [[nodiscard]] std::string LoginURL() const override { return {}; }
  [[nodiscard]] Result<User> Resolve(const net::Request& r) const override;
  [[nodiscard]] net::HandlerPtr Routes() const override { return nullptr; }

 private:
  SingleConfig cfg_;
};

[[nodiscard]] std::shared_ptr<Resolver> NewSingle(SingleConfig cfg);

}  // namespace velmo::identity
