#pragma once

#include <functional>
#include <memory>

#include "gateway/Gateway.h"
#include "net/server/Server.h"

namespace velmo {

// The shutdown sequence on SIGINT or SIGTERM: log, Gateway::Shutdown, then a
// graceful server shutdown of at most 5 s (each server). Made first thing in main, so that a
// signal at any moment of start-up is caught; one that comes before the gateway
// and the server exist runs the sequence as soon as they are handed over.
// Later signals are caught and ignored. SIGUSR2 asks for a live upgrade; once
// a successor has taken over (HandedOver), only the drain runs. With
// catchHangup, SIGHUP runs the reload given to OnHangup (otherwise it keeps
// its default effect).
class SignalTask {
 public:
  // Subscribes to SIGINT and SIGTERM, unblocks them (a parent may have started
  // us with them blocked), and waits for the first on a thread of its own.
  // Call before any other thread exists, so every thread inherits the mask.
  explicit SignalTask(bool catchHangup = false);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

  // Hands over what the sequence shuts down; all must outlive the sequence.
  // metrics (may be null) is the metrics listener's server, shut down the
  // same way right after the main one. True when a signal has come already:
  // the sequence is under way, so there is nothing to serve.
  // upgrade runs for each SIGUSR2 before the sequence, closeUpgrade when the
  // sequence begins (either may be empty).
  bool Arm(std::shared_ptr<gateway::Gateway> gw, net::Server& server, net::Server* metrics = nullptr,
           std::function<void()> upgrade = {}, std::function<void()> closeUpgrade = {});
  // What SIGHUP runs, on the task's thread, until the sequence begins. A SIGHUP
  // before this is logged and ignored.
  void OnHangup(std::function<void()> reload);
  // A successor serves now: the servers drain and the sequence ends, without
  // Gateway::Shutdown (the backends are the successor's). Connections taken
  // over (tunnels that stay here) may go on for tunnelLimit, the others
  // drain within the 5 s. From any thread.
  void HandedOver(std::chrono::nanoseconds tunnelLimit);
  // Blocks until the sequence has run to its end.
  void WaitDone();

 private:
  class State;
  std::shared_ptr<State> s_;
};

}  // namespace velmo
