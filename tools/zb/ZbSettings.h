#pragma once

#include <chrono>
#include <optional>
#include <string>

// What the stand-in backend was asked to do: its command line and the
// failure switches read from its environment.
struct ZbSettings {
  std::string addr;     // -addr HOST:PORT
  std::string dataDir;  // -data DIR

  bool exitAtOnce = false;       // ZB_EXIT_AT_ONCE=1: a line on stderr, then exit status 3
  bool neverHealthy = false;     // ZB_NEVER_HEALTHY=1: health answers 503 for ever
  std::chrono::nanoseconds healthyAfter{0};  // ZB_HEALTHY_AFTER=<duration>: 503 until then
  bool ignoreSigterm = false;    // ZB_IGNORE_SIGTERM=1
  bool spawnChild = false;       // ZB_SPAWN_CHILD=1: a "sleep 1000" child in the same process group
  bool noToken = false;          // ZB_NO_TOKEN=1: no token file at all
  bool emptyToken = false;       // ZB_EMPTY_TOKEN=1: an empty token file, no token accepted
  std::optional<std::chrono::nanoseconds> tokenAfter;  // ZB_TOKEN_AFTER=<duration>: empty file until then
  bool tokenTrailingNewline = false;  // ZB_TOKEN_TRAILING_NEWLINE=1: "<token>\n" in the file
  bool logRequests = false;      // ZB_LOG_REQUESTS=1: one stderr line per request
  int threads = 2;               // ZB_THREADS=<n>

  // Reads the command line ("server -addr A -data D"; "-addr=A" works too) and
  // the environment. nullopt (after a usage line on stderr) when malformed.
  static std::optional<ZbSettings> Parse(int argc, char** argv);
};
