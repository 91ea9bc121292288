#pragma once

#include <optional>
#include <string>

#include "base/Duration.h"

namespace velmo::net {

// What the layers that serve a request learn about it for the machine-readable
// access log, which owns the record and points the request at it; without
// that log the request carries no record and nothing is noted.
struct RequestNotes {
  std::string uid;                   // the identity the request was served for; empty: none resolved
  std::optional<Duration> upstream;  // forwarded: from sending it on until the answer's head arrived
};

}  // namespace velmo::net
