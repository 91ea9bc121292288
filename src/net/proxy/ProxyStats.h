#pragma once

#include "base/Counter.h"

namespace velmo::net {

// What the forwarding layer answers itself, counted for the metrics page.
struct ProxyStats {
  Counter errors;          // 502: no answer from the backend
  Counter bodiesRefused;   // 413: a body to buffer that was too large or could not be read
};

}  // namespace velmo::net
