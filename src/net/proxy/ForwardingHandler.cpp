#include "net/proxy/ForwardingHandler.h"

#include <utility>

#include "net/proxy/Proxy.h"

namespace velmo::net {

ForwardingHandler::ForwardingHandler(std::string prefix, std::int64_t bodyLimit, std::shared_ptr<const Backend> backend,
                                     ProxyStats* stats, std::shared_ptr<const RequestScrub> scrub,
                                     std::shared_ptr<SpillBudget> spill)
    : prefix_(std::move(prefix)),
      bodyLimit_(bodyLimit),
      backend_(std::move(backend)),
      stats_(stats),
      scrub_(std::move(scrub)),
      spill_(std::move(spill)) {}

// Not a coroutine: the request goes straight on to Forward's.
net::Task<void> ForwardingHandler::Serve(net::ResponseWriter& w, net::Request& r) {
  return Forward(w, r, prefix_, bodyLimit_, *backend_, stats_, scrub_.get(), {spill_.get(), {}});
}

}  // namespace velmo::net
