#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Duration.h"
#include "zbserver/EventLog.h"

namespace velmo::zbserver {

// What happens to the backends, as the operator reads it: one line of the
// process-wide log per event, in a form made to be searched ("zb server 已就绪
// uid=alice addr=127.0.0.1:17400 pid=4242 took=850ms"), and the same event in
// a ring of the recent ones. Values from outside (uids, causes, addresses)
// are escaped for the log; one with a blank or a quote is quoted. No line
// carries a token: none is ever passed in.
//
// Kinds, as the ring has them: start_requested, ready, taken_over,
// start_failed, stopped, limit_killed, handed_over, adopted, taken_back, admin.
class LifecycleLog {
 public:
  // clock stamps the events and must outlive the log.
  explicit LifecycleLog(Clock& clock, std::size_t capacity = EventLog::kDefaultCapacity);

  // A start of the uid's backend on addr begins.
  void StartRequested(const std::string& uid, const std::string& addr);
  // The backend the start spawned answers its health check, took after the start began.
  void Ready(const std::string& uid, const std::string& addr, std::int64_t pid, Duration took);
  // The start found a healthy backend of an earlier run on addr and took it over.
  void TakenOver(const std::string& uid, const std::string& addr, std::int64_t pid);
  // A start ended without a running backend; addr is empty when none was assigned yet.
  void StartFailed(const std::string& uid, const std::string& addr, std::string_view cause);
  // The backend was stopped: reason "stop" (Stop, an operator's or a
  // restart's), "idle" (the reaper) or "shutdown" (the gateway's end).
  void Stopped(const std::string& uid, const std::string& addr, std::int64_t pid, std::string_view reason);
  // The kernel ended the backend for a limit of its box ("memory").
  void KilledByLimit(const std::string& uid, const std::string& addr, std::string_view limit);
  // A live upgrade: the backend went over to the successor (this side) ...
  void HandedOver(const std::string& uid, const std::string& addr, std::int64_t pid);
  // ... was received from the gateway before this one (the successor's side) ...
  void Adopted(const std::string& uid, const std::string& addr, std::int64_t pid);
  // ... or is guarded here again after the successor failed.
  void TakenBack(const std::string& uid, const std::string& addr);
  // An operator's action through the admin routes: the route ("/stop"), the
  // uid it names, the client's address and the X-Forwarded-For it sent (empty: none).
  void AdminAction(std::string_view route, const std::string& uid, std::string_view client,
                   std::string_view forwardedFor);

  // The recent events, oldest first.
  [[nodiscard]] std::vector<EventLog::Event> Recent() const { return events_.Recent(); }

 private:
  // Writes "<head> uid=<uid><fields>" and records (uid, kind, fields).
  void note(const std::string& uid, std::string kind, std::string_view head, std::string fields);

  EventLog events_;
};

}  // namespace velmo::zbserver
