#pragma once

#include <functional>
#include <string>

namespace velmo::zbserver {

// Lifecycle callbacks of the manager; each may be empty. They run on a thread
// of their own, never under a lock, and the manager never waits for them.
struct ManagerHooks {
  // After a start that left the backend running: uid, address (host:port).
  std::function<void(const std::string& uid, const std::string& addr)> OnStart;
  // After Stop ("stop") or StopAll ("shutdown") stopped a backend: uid, reason.
  std::function<void(const std::string& uid, const std::string& reason)> OnStop;
  // After a start that failed: uid.
  std::function<void(const std::string& uid)> OnCrash;
};

}  // namespace velmo::zbserver
