#pragma once

#include <cstdint>
#include <string>

#include "base/Json.h"

namespace velmo::zbserver {

// A snapshot of one backend. Not running: PID 0 and no token; LastError and
// LogPath describe the last start attempt either way.
struct Status {
  bool Running = false;
  std::string Addr;
  std::string DataDir;
  std::string Token;
  std::int64_t PID = 0;  // the own child's id, else the taken-over listener's (may be 0)
  std::string LastError;
  std::string LogPath;
  std::int64_t Tunnels = 0;  // upgraded connections (WebSockets) open to it now
  // Running, and not as a child of this gateway: a backend of an earlier run
  // taken over, or one handed over by the gateway before this one. Not in the JSON.
  bool TakenOver = false;

  // Writes the JSON object: "running", "addr", "dataDir", "token", "pid",
  // "lastError", "logPath", "tunnels", in this order, all always present.
  void WriteJson(JsonWriter& w) const;
  // The JSON object as text (no trailing line feed).
  [[nodiscard]] std::string Json() const;

  bool operator==(const Status&) const = default;
};

}  // namespace velmo::zbserver
