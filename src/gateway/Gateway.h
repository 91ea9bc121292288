#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/Options.h"
#include "net/Handler.h"

namespace velmo::gateway {

// The one request handler of the service: a route table under the API prefix,
// static files outside it, security headers and an optional access log around it.
class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  // Never fails. The prefix is normalised ("/velmo-api/" becomes "/velmo-api").
  static std::shared_ptr<Gateway> New(Options opts);

  // Builds a new route table; start-up calls it once.
  net::HandlerPtr Handler();

  // Runs once: closes the stop signal, then stops every backend. Concurrent
  // callers wait for the first call to finish.
  void Shutdown();

  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] const Options& options() const { return opts_; }
  // Whether Shutdown has closed the stop signal.
  [[nodiscard]] bool stopped() const { return stopped_.load(); }

 private:
  explicit Gateway(Options opts);

  net::Task<void> hReady(net::ResponseWriter& w, net::Request& r);
  net::Task<void> hWhoami(net::ResponseWriter& w, net::Request& r);
  net::Task<void> unauthorized(net::ResponseWriter& w);
  net::HandlerPtr apiHandler();

  Options opts_;
  std::string prefix_;
  std::atomic<bool> stopped_{false};
  std::once_flag once_;
};

}  // namespace velmo::gateway
