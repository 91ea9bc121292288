#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "base/Clock.h"
#include "base/Error.h"
#include "net/client/Endpoint.h"
#include "net/proxy/ExchangeSet.h"
#include "net/proxy/UseMeter.h"

namespace velmo::net {

class Transport;
struct ProxyRequest;

// One upstream behind the gateway as forwarding needs it, worked out once when
// it becomes known (a backend's start or take-over, or the fixed upstream at
// start-up) and used as it is by every request: the transport's destination
// (scheme, host and port, pool identity), the Host field value, the query put
// before the client's, and the ready-made Authorization field value. Nothing
// of it is built or looked up per request.
//
// It goes with its upstream: Retire closes its idle connections in every
// context's pool and keeps the connections of requests still under way out of
// the pool, so that a later upstream on the same address never gets one, and
// ends its tunnels.
//
// It also keeps what tells whether the upstream is in use: the exchanges
// under way (use()) and the live ones a client keeps open (exchanges()).
// Those are bookkeeping beside the upstream, not part of what it is, so a
// request that holds the Backend as const still counts itself in.
class Backend {
 public:
  // scheme "http" or "https", address "host[:port]", query without "?"; an
  // empty token adds no Authorization field (the client's own stays). The
  // transport is the proxies' shared one unless given. A Backend no request
  // can reach carries the reason as fault() (Endpoint's texts); each request
  // to it then fails before the answer with that error.
  // clock: the time the end of an exchange is taken from.
  static std::shared_ptr<Backend> New(std::string_view scheme, std::string_view address, std::string_view query,
                                      std::string_view token, std::shared_ptr<Transport> transport = nullptr,
                                      Clock& clock = SystemClock());
  // The scheme, host[:port] and query of target; its path, user information
  // and fragment take no part.
  static std::shared_ptr<Backend> FromUrl(boost::urls::url_view target, std::string_view token,
                                          std::shared_ptr<Transport> transport = nullptr);

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  [[nodiscard]] const Error& fault() const { return endpoint_.fault(); }
  [[nodiscard]] const Endpoint& endpoint() const { return endpoint_; }
  [[nodiscard]] Transport& transport() const { return *transport_; }
  [[nodiscard]] const std::string& query() const { return query_; }
  // "Bearer <token>"; empty for an empty token.
  [[nodiscard]] const std::string& authorization() const { return authorization_; }
  [[nodiscard]] bool retired() const { return endpoint_.retired(); }
  [[nodiscard]] UseMeter& use() const { return use_; }
  [[nodiscard]] ExchangeSet& exchanges() const { return exchanges_; }
  [[nodiscard]] Clock& clock() const { return clock_; }

  // Sends pr to this upstream: its destination (the target's host:port as
  // Host), the target's query before the incoming one, prefix removed once
  // from the start of the decoded path ("/" when nothing remains) and the
  // path sent in its standard escaping, the X-Forwarded-For/-Host/-Proto
  // fields and, for a non-empty token, the Authorization field.
  void Rewrite(ProxyRequest& pr, std::string_view prefix) const;

  // The upstream is gone for good (see above). Idempotent; any thread.
  void Retire();

 private:
  Backend(std::string_view scheme, std::string_view address, std::string_view query, std::string_view token,
          std::shared_ptr<Transport> transport, Clock& clock);

  Endpoint endpoint_;
  std::shared_ptr<Transport> transport_;
  std::string query_;
  std::string authorization_;
  Clock& clock_;
  mutable UseMeter use_;
  mutable ExchangeSet exchanges_;
};

}  // namespace velmo::net
