#pragma once

#include <boost/url/url.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/Resolver.h"
#include "identity/SessionStore.h"
#include "net/proxy/SpillBudget.h"

namespace velmo::zbserver {
class Manager;
}

namespace velmo::gateway {

// The gateway's configuration, fixed at start-up.
struct Options {
  std::string APIPrefix;                       // empty means "/velmo-api"; trailing "/" removed by New
  std::string StaticDir;                       // served outside the prefix; empty: no static files
  bool CORS = false;                           // blanket CORS on the API routes
  std::vector<std::string> CORSOrigins;        // allow-list; when non-empty it takes precedence over CORS
  std::shared_ptr<identity::Resolver> Resolver;  // may be null
  std::shared_ptr<zbserver::Manager> Manager;    // may be null
  std::optional<boost::urls::url> FixedUpstream;  // one upstream for every API request
  std::string AdminToken;                      // non-empty mounts the admin API
  std::string WebhookURL;
  std::string WebhookSecret;
  bool AccessLog = false;
  std::string Mode;                            // the identity mode's name ("single", "header", "sso"), told by the info route
  bool AccessLogJSON = false;                  // with AccessLog: a JSON record per request instead of the text line
  // Non-empty: only requests for these hosts are answered, on every route
  // (others get 421). Names or addresses as a Host field gives them (IPv6 in
  // brackets); a port is ignored, letter case too.
  std::vector<std::string> AllowedHosts;
  bool Metrics = false;                        // count requests for the metrics page
  std::shared_ptr<identity::SessionStore> Sessions;  // the sso mode's store, shown on the metrics page; may be null
  // The disk space of spilled request bodies, charged per user; null: no caps.
  std::shared_ptr<net::SpillBudget> Spill;
};

}  // namespace velmo::gateway
