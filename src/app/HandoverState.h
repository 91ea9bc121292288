#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Result.h"
#include "identity/Session.h"
#include "zbserver/Handoff.h"

namespace velmo {

// What a gateway hands to its successor at a live upgrade: every running
// backend by uid, and the sso mode's sessions. It travels over a private
// socket pair between the two processes only: it holds secrets (bearer
// tokens, session tokens) and is never logged or stored.
struct HandoverState {
  std::vector<std::pair<std::string, zbserver::Handoff>> backends;
  identity::SessionMap sessions;
};

// One line of JSON (no line feed inside). Uids and tokens keep their bytes
// exactly, valid UTF-8 or not.
[[nodiscard]] std::string EncodeHandover(const HandoverState& st);
// The state from EncodeHandover's line; an error names what is wrong.
[[nodiscard]] Result<HandoverState> DecodeHandover(std::string_view line);

}  // namespace velmo
