/*
 * Answers every request with the configured UID and Name, leaving Email empty and Admin false.
 */
#include "identity/SingleResolver.h"

namespace velmo::identity {

Result<User> singleResolver::Resolve(const net::Request& /*r*/) const {
  return User{.UID = cfg_.UID, .Name = cfg_.Name};
}

std::shared_ptr<Resolver> NewSingle(SingleConfig cfg) { return std::make_shared<singleResolver>(std::move(cfg)); }

}  // namespace velmo::identity
