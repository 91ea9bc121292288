/*
 * Maps the setting's text to a mode, ignoring case but not surrounding blanks.
 */
#include "zbserver/sandbox/SandboxMode.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace velmo::zbserver::sandbox {

std::optional<SandboxMode> ParseSandboxMode(std::string_view text) {
  std::string t(text);
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "on") return SandboxMode::On;
  if (t == "require") return SandboxMode::Require;
  if (t == "off") return SandboxMode::Off;
  return std::nullopt;
}

}  // namespace velmo::zbserver::sandbox
