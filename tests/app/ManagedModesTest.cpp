// Settings of the managed modes read from the environment.
#include "app/ManagedModes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include "app/ScopedEnv.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// Each row gives the variables and the configuration expected from them. The first row pins the
// defaults; the others mix valid, zero and malformed values. The port bounds are read
// independently: a minimum of 19000 beside the default maximum of 18400 comes through as it is.
// "0" and "-1" are numbers like others, while "soon" and "many" fall back to 30 minutes and 0.
TEST(ManagedModes, ManagerConfigFromEnvironment) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    int portMin, portMax, maxUsers, startConcurrency;
    std::chrono::nanoseconds idle, ready;
    bool home;
  };
  const std::optional<std::string> unset;
  const Case cases[] = {
      {{{"VELMO_PORT_MIN", unset}, {"VELMO_PORT_MAX", unset}, {"VELMO_MAX_USERS", unset},
        {"VELMO_IDLE_TTL", unset}, {"VELMO_READY_TIMEOUT", unset}, {"VELMO_USER_HOME", unset},
        {"VELMO_START_CONCURRENCY", unset}},
       17400, 18400, 50, 0, 30min, 15s, true},
      {{{"VELMO_PORT_MIN", "19000"}, {"VELMO_PORT_MAX", unset}, {"VELMO_MAX_USERS", "0"},
        {"VELMO_IDLE_TTL", "0"}, {"VELMO_READY_TIMEOUT", "15"}, {"VELMO_USER_HOME", "false"},
        {"VELMO_START_CONCURRENCY", "3"}},
       19000, 18400, 0, 3, 0s, 15s, false},
      {{{"VELMO_PORT_MIN", "0"}, {"VELMO_PORT_MAX", "0"}, {"VELMO_MAX_USERS", "-1"},
        {"VELMO_IDLE_TTL", "soon"}, {"VELMO_READY_TIMEOUT", "0"}, {"VELMO_USER_HOME", "yes"},
        {"VELMO_START_CONCURRENCY", "many"}},
       0, 0, -1, 0, 30min, 0s, true},
  };
  for (const auto& c : cases) {
    // Scoped to the loop body, so each row's variables are restored before the next row sets its
    // own.
    ScopedEnv env(c.env);
    zbserver::ManagerConfig cfg = managerConfigFromEnv("zb", "data");
    EXPECT_EQ(cfg.ZbBin, "zb");
    EXPECT_EQ(cfg.DataRoot, "data");
    EXPECT_EQ(cfg.PortMin, c.portMin);
    EXPECT_EQ(cfg.PortMax, c.portMax);
    EXPECT_EQ(cfg.MaxUsers, c.maxUsers);
    EXPECT_EQ(cfg.StartConcurrency, c.startConcurrency);
    EXPECT_EQ(cfg.IdleTTL, c.idle);
    EXPECT_EQ(cfg.ReadyTimeout, c.ready);
    EXPECT_EQ(cfg.PerUserHome, c.home);
    EXPECT_EQ(cfg.AddrBase, "");
  }
}

// Unset and "0" mean no seed, and exactly "1" picks settings.json in PLX_HOME, or in .plx under
// HOME when PLX_HOME is unset or empty. Other texts are taken as the path itself, even " 1" with
// its blank. Paths are joined without tidying, hence the double slash for "/p/".
TEST(ManagedModes, SettingsSeed) {
  struct Case {
    std::optional<std::string> seed, plxHome, home;
    std::string want;
  };
  const std::optional<std::string> unset;
  const Case cases[] = {
      {unset, "/p", "/h", ""},
      {"0", "/p", "/h", ""},
      {"1", "/p/", "/h", "/p//settings.json"},
      {"1", unset, "/h", "/h/.plx/settings.json"},
      {"1", "", "/h", "/h/.plx/settings.json"},
      // The home comes from HOME alone: without it, no seed (not the password database's home).
      {"1", unset, unset, ""},
      {"1", unset, "", ""},
      {" 1", "/p", "/h", " 1"},
      {"seed.json", "/p", "/h", "seed.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"VELMO_SETTINGS_SEED", c.seed}, {"PLX_HOME", c.plxHome}, {"HOME", c.home}});
    EXPECT_EQ(settingsSeedFromEnv(), c.want)
        << c.seed.value_or("<unset>") << " " << c.plxHome.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST(ManagedModes, ExtraEnvironment) {
  // Named strings rather than literals, because the array needs writable char pointers that stay
  // valid during the call.
  std::string e1 = "VELMO_ZB_ENV_LOG_LEVEL=debug", e2 = "VELMO_ZB_ENV_=x", e3 = "OTHER=1",
              e4 = "VELMO_ZB_ENV_A=b=c", e5 = "NOEQUALS", e6 = "velmo_zb_env_LOW=1", e7 = "VELMO_ZB_ENV_EMPTY=";
  // Ends with nullptr like environ. Entries with the exact upper-case prefix pass, in order and
  // without it; "VELMO_ZB_ENV_=x" is dropped for its empty name, while an empty value is kept.
  // Only the first "=" ends the name, so "A=b=c" survives whole.
  char* env[] = {e1.data(), e2.data(), e3.data(), e4.data(), e5.data(), e6.data(), e7.data(), nullptr};
  EXPECT_EQ(zbExtraEnvFromEnv(env), (std::vector<std::string>{"LOG_LEVEL=debug", "A=b=c", "EMPTY="}));
}

TEST(ManagedModes, BackendLimitsFromEnvironment) {
  using zbserver::sandbox::ResourceLimits;
  const std::optional<std::string> unset;
  {
    ScopedEnv env({{"VELMO_BACKEND_MEMORY_MAX", unset}, {"VELMO_BACKEND_TASKS_MAX", unset},
                   {"VELMO_BACKEND_CPU_MAX", unset}});
    EXPECT_EQ(backendLimitsFromEnv(), (ResourceLimits{std::uint64_t{2} << 30, 512, 1.0}));
  }
  {
    // "768M" is 768 << 20, or 805306368 bytes, and a task count of "0" switches that limit off
    // rather than asking for the default.
    ScopedEnv env({{"VELMO_BACKEND_MEMORY_MAX", "768M"}, {"VELMO_BACKEND_TASKS_MAX", "0"},
                   {"VELMO_BACKEND_CPU_MAX", "2.5"}});
    EXPECT_EQ(backendLimitsFromEnv(), (ResourceLimits{std::uint64_t{768} << 20, 0, 2.5}));
  }
  {
    // Malformed values keep their defaults, each on its own.
    ScopedEnv env({{"VELMO_BACKEND_MEMORY_MAX", "1GB"}, {"VELMO_BACKEND_TASKS_MAX", "many"},
                   {"VELMO_BACKEND_CPU_MAX", "0"}});
    // "1GB" fails because a suffix is a single letter, so memory returns to 2G. The CPU text "0"
    // is well formed and gives 0, not the default of one core.
    EXPECT_EQ(backendLimitsFromEnv(), (ResourceLimits{std::uint64_t{2} << 30, 512, 0}));
  }
}

}  // namespace
}  // namespace velmo
