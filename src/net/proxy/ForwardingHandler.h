#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/http/Handler.h"
#include "net/proxy/Backend.h"
#include "net/proxy/ProxyStats.h"
#include "net/proxy/RequestScrub.h"
#include "net/proxy/SpillBudget.h"

namespace velmo::net {

// The handler NewProxy makes: Forward to the one Backend it holds.
class ForwardingHandler final : public net::Handler {
 public:
  // stats may be null; it must outlive the handler. scrub may be null.
  ForwardingHandler(std::string prefix, std::int64_t bodyLimit, std::shared_ptr<const Backend> backend,
                    ProxyStats* stats = nullptr, std::shared_ptr<const RequestScrub> scrub = nullptr,
                    std::shared_ptr<SpillBudget> spill = nullptr);

  net::Task<void> Serve(net::ResponseWriter& w, net::Request& r) override;

 private:
  const std::string prefix_;
  const std::int64_t bodyLimit_;
  const std::shared_ptr<const Backend> backend_;
  ProxyStats* const stats_;
  const std::shared_ptr<const RequestScrub> scrub_;
  const std::shared_ptr<SpillBudget> spill_;
};

}  // namespace velmo::net
