#pragma once

#include <memory>
#include <string>

#include "net/http/Handler.h"

namespace velmo::identity {
class SessionStore;
}
namespace velmo::zbserver {
class Manager;
}

namespace velmo::gateway {

class RequestStats;
class WebhookSender;

// The /metrics page in the Prometheus text format, built at each scrape from
// the counts each subsystem keeps: requests (the gateway), backends (the
// manager), pooled upstream connections (the transport's pools), webhook
// deliveries and stored sessions. What a mode lacks (no manager, no webhook,
// no session store) is left out.
class MetricsPage {
 public:
  struct Sources {
    std::shared_ptr<RequestStats> requests;             // required
    std::shared_ptr<zbserver::Manager> manager;         // may be null
    std::shared_ptr<WebhookSender> webhook;             // may be null
    std::shared_ptr<identity::SessionStore> sessions;  // may be null
  };

  explicit MetricsPage(Sources sources) : src_(std::move(sources)) {}

  // The page as it reads now.
  [[nodiscard]] std::string Text() const;

  // A route table with only GET (and HEAD) /metrics; every other path is the
  // standard 404, another method 405.
  static net::HandlerPtr Handler(std::shared_ptr<const MetricsPage> page);

 private:
  Sources src_;
};

}  // namespace velmo::gateway
