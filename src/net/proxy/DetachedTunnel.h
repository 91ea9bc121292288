#pragma once

#include <string>

#include "base/UniqueFd.h"
#include "net/http/SessionTag.h"

namespace velmo::net {

// A plain tunnel stopped for another process to carry on: its two
// connections and the bytes that were read from one side and not yet written
// to the other. Nothing is lost or reordered when the taker writes those
// first and then relays as before. An invalid client: the tunnel had ended.
struct DetachedTunnel {
  UniqueFd client;          // the client's connection
  UniqueFd upstream;        // the backend's
  std::string toUpstream;   // read from the client, not yet sent on
  std::string toClient;     // read from the backend, not yet sent on
  SessionTag session;
};

}  // namespace velmo::net
