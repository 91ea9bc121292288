#pragma once

#include <string>
#include <string_view>

#include "base/Result.h"
#include "net/http/SessionTag.h"

namespace velmo {

// What the old gateway tells its successor of one tunnel after a live
// upgrade: a plain one it hands over (its two connections travel with the
// line; toUpstream and toClient are the bytes read from one side and not yet
// written to the other), or a TLS one it keeps relaying (id names it in the
// "close" and "ended" lines; no bytes). Uids keep their bytes exactly.
struct TunnelNotice {
  std::string id;  // empty for a tunnel handed over
  std::string uid;
  net::SessionTag session;
  std::string toUpstream;
  std::string toClient;
};

// One line of JSON (no line feed inside); the bytes go as hex.
[[nodiscard]] std::string EncodeTunnelNotice(const TunnelNotice& n);
// The notice from EncodeTunnelNotice's line; an error names what is wrong.
[[nodiscard]] Result<TunnelNotice> DecodeTunnelNotice(std::string_view line);

}  // namespace velmo
