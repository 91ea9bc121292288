#pragma once

#include <optional>
#include <string_view>

namespace velmo::zbserver::sandbox {

// How strictly backends are boxed.
enum class SandboxMode {
  Off,      // as the gateway's own processes
  On,       // every protection the kernel offers; the start-up line names what is missing
  Require,  // every protection, or the gateway does not start
};

// "on", "require" or "off" (any case); nothing for other texts.
std::optional<SandboxMode> ParseSandboxMode(std::string_view text);

}  // namespace velmo::zbserver::sandbox
