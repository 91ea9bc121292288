#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Duration.h"

#include "gateway/Options.h"
#include "gateway/RequestStats.h"
#include "net/http/Handler.h"
#include "net/proxy/RequestScrub.h"

namespace velmo::gateway {

class WebhookSender;

// The one request handler of the service: a route table under the API prefix,
// static files outside it, security headers and an optional access log around it.
class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  // Never fails. The prefix is normalised ("/velmo-api/" becomes "/velmo-api").
  static std::shared_ptr<Gateway> New(Options opts);
  // As New, with the idle reaper ticking every `reapPeriod` instead of the
  // period derived from the manager's idle time (tests).
  static std::shared_ptr<Gateway> NewWithReapPeriod(Options opts, Duration reapPeriod);
  ~Gateway();

  // Builds a new route table; start-up calls it once.
  net::HandlerPtr Handler();
  // The route table of the metrics listener (GET /metrics); null unless
  // options().Metrics. Never part of Handler's table.
  net::HandlerPtr MetricsHandler();

  // Runs once: closes the stop signal, then stops every backend (side by side)
  // and has the manager start nothing more. Concurrent
  // callers wait for the first call to finish.
  void Shutdown();

  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] const Options& options() const { return opts_; }
  // Whether Shutdown has closed the stop signal.
  [[nodiscard]] bool stopped() const { return stopped_.load(); }

 private:
  explicit Gateway(Options opts);
  void startReaper(Duration period);
  void stopReaper();

  net::Task<void> hReady(net::ResponseWriter& w, net::Request& r);
  net::Task<void> hWhoami(net::ResponseWriter& w, net::Request& r);
  // What the pages need before they call anything else, in every mode and
  // without starting a backend: the mode, its login, whether backends are
  // managed and the admin API is on, and the caller's own backend.
  net::Task<void> hInfo(net::ResponseWriter& w, net::Request& r);
  // The answer for a request whose caller could not be resolved: 503 when
  // the mode cannot tell now (kind Unavailable), else the 401 below.
  net::Task<void> notResolved(net::ResponseWriter& w, Error err);
  net::Task<void> unauthorized(net::ResponseWriter& w);
  net::HandlerPtr apiHandler();
  net::Task<void> hManagedAPI(net::ResponseWriter& w, net::Request& r);
  // next counted as class c when metrics are on, else next itself.
  net::HandlerPtr counted(RouteClass c, net::HandlerPtr next) const;

  Options opts_;
  std::string prefix_;
  std::atomic<bool> stopped_{false};
  std::once_flag once_;
  // The stop signal, as the idle reaper waits for it.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::thread reaper_;
  // With metrics on only: the request counts, and the webhook's sender for its own.
  std::shared_ptr<RequestStats> requests_;
  std::shared_ptr<WebhookSender> webhook_;
  // What no upstream is sent: the gateway's own cookies and the front proxy's secret.
  std::shared_ptr<const net::RequestScrub> scrub_;
};

// How often the idle reaper runs for an idle time: a quarter of it, at least
// 30 s; zero when the idle time is zero or negative (no reaper).
Duration ReapPeriod(Duration idleTTL);

}  // namespace velmo::gateway
