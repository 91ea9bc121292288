#pragma once

#include <string>
#include <string_view>
#include <vector>

// Finding a `zb` program on this machine. Only the readiness check asks: the
// backend manager starts the configured program as it is.
namespace velmo::zbserver {

// The first candidate of zbCandidates(configured) that lookup accepts, as
// lookup returns it; empty when none does.
std::string ResolveZbBin(std::string_view configured);

// Where to look, in order: the configured program (when not empty), "zb"
// beside this program's executable, $HOME/bin/zb (when HOME is set and not
// empty), /opt/homebrew/bin/zb, /usr/local/bin/zb, /usr/bin/zb, and the bare
// name "zb". Joined paths are cleaned lexically.
std::vector<std::string> zbCandidates(std::string_view configured);

// The usable path for one candidate, or empty. A bare name (no "/") is
// searched on PATH (an empty entry is the current directory); the first
// directory holding a non-directory file of that name that we may execute
// gives the hit, joined with the name, and a hit in a relative directory
// fails the candidate. Any other candidate passes when it can be stat'ed
// (links followed), is no directory and has an execute bit (mode & 0111);
// it is returned unchanged.
std::string lookup(std::string_view candidate);

}  // namespace velmo::zbserver
