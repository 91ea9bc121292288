#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gateway/Options.h"
#include "zbserver/Manager.h"
#include "zbserver/sandbox/ResourceLimits.h"

namespace velmo {

// Start-up's look at the data root of the managed modes: one log line when
// no directory can be made there, or when its file system is nearly full
// (under 64 MiB or 1000 inodes left); the gateway starts regardless, since
// a root mended later serves at once. A user's first start then fails with
// the same cause. Nothing is left behind in the root.
void CheckDataRoot(const std::string& dataRoot);

// The managed single mode: the local user "local" with one backend.
void AssembleManagedSingle(gateway::Options& o, const std::string& zbBin, const std::string& dataRoot);

// The header mode: users named by a header of a trusted front proxy.
void AssembleHeaderMode(gateway::Options& o, const std::string& zbBin, const std::string& dataRoot);

// The sso mode: users logged in through the identity server (or the
// development login), known by a session cookie; a backend per user as in the
// header mode. httpsListener: the cookies carry Secure unless COOKIE_SECURE says otherwise.
void AssembleSSOMode(gateway::Options& o, const std::string& zbBin, const std::string& dataRoot,
                     bool httpsListener = false);

// The manager of the multi-user modes, configured from the environment.
std::shared_ptr<zbserver::Manager> managerFromEnv(const std::string& zbBin, const std::string& dataRoot);
// The configuration managerFromEnv hands to NewManager (before its defaults).
zbserver::ManagerConfig managerConfigFromEnv(const std::string& zbBin, const std::string& dataRoot);

// The limits of each backend's cgroup: VELMO_BACKEND_MEMORY_MAX (bytes, K/M/G/T
// suffixes; 2G), VELMO_BACKEND_TASKS_MAX (512) and VELMO_BACKEND_CPU_MAX (cores;
// 1); 0 switches one off, a malformed value keeps its default.
zbserver::sandbox::ResourceLimits backendLimitsFromEnv();

// The settings file copied into each new user home, or "" for none.
std::string settingsSeedFromEnv();

// NAME=value entries for every VELMO_ZB_ENV_NAME=value of `environ`, in order.
std::vector<std::string> zbExtraEnvFromEnv(char** environ);

}  // namespace velmo
