/*
 * Builds the settings from the arguments, which must be the word server and both options, and then
 * from environment variables, read only once the arguments are accepted. Parse returns a filled
 * ZbSettings, or prints the usage line and returns nullopt.
 */
#include "ZbSettings.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/Env.h"

namespace {

bool flag(const char* name) { return velmo::envBool(name, false); }

std::optional<std::chrono::nanoseconds> duration(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty are alike: no duration.
  if (!v || !*v) return std::nullopt;
  return velmo::ParseDuration(v);
}

}  // namespace

std::optional<ZbSettings> ZbSettings::Parse(int argc, char** argv) {
  ZbSettings s;
  bool ok = argc >= 2 && std::string_view(argv[1]) == "server";
  for (int i = 2; ok && i < argc; ++i) {
    std::string_view a = argv[i];
    // Drops one dash of two, so "--addr" is compared as "-addr".
    if (a.starts_with("--")) a.remove_prefix(1);
    std::string* target = nullptr;
    std::string_view value;
    bool inlineValue = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    if (a == "-addr") {
      target = &s.addr;
    } else if (a == "-data") {
      target = &s.dataDir;
    } else {
      ok = false;
      break;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        ok = false;
        break;
      }
      // Moves i past the value so the loop does not take it for an option.
      value = argv[++i];
    }
    *target = std::string(value);
  }
  // Also catches "-addr=", which passes the loop with an empty value.
  if (!ok || s.addr.empty() || s.dataDir.empty()) {
    std::fprintf(stderr, "usage: zb server -addr HOST:PORT -data DIR\n");
    return std::nullopt;
  }

  s.exitAtOnce = flag("ZB_EXIT_AT_ONCE");
  s.neverHealthy = flag("ZB_NEVER_HEALTHY");
  s.healthyAfter = duration("ZB_HEALTHY_AFTER").value_or(std::chrono::nanoseconds(0));
  s.ignoreSigterm = flag("ZB_IGNORE_SIGTERM");
  s.spawnChild = flag("ZB_SPAWN_CHILD");
  s.noToken = flag("ZB_NO_TOKEN");
  s.emptyToken = flag("ZB_EMPTY_TOKEN");
  s.tokenAfter = duration("ZB_TOKEN_AFTER");
  s.tokenTrailingNewline = flag("ZB_TOKEN_TRAILING_NEWLINE");
  s.logRequests = flag("ZB_LOG_REQUESTS");
  s.threads = static_cast<int>(velmo::envInt("ZB_THREADS", 2));
  // Zero or a negative count becomes one thread.
  if (s.threads < 1) s.threads = 1;
  return s;
}
