/*
 * Saves and replaces environment variables on construction and puts them back on destruction. The
 * environment belongs to the whole process, so nested instances must end in reverse order.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velmo {

// Sets variables for one test (nullopt: unset) and restores them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // Copied before setenv runs, which may invalidate the pointer from getenv.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmo
