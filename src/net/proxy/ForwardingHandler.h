#pragma once

#include <cstdint>
#include <string>

#include "net/http/Handler.h"
#include "net/proxy/Proxy.h"

namespace velmo::net {

// The handler NewProxy makes: buffers a body of undeclared length, resolves
// the upstream and hands the request to the cached proxy for it.
class ForwardingHandler final : public net::Handler {
 public:
  // One of the two resolve forms is set.
  ForwardingHandler(std::string prefix, std::int64_t bodyLimit, ResolveFunc resolve, ResolveTask resolveTask);

  net::Task<void> Serve(net::ResponseWriter& w, net::Request& r) override;

 private:
  std::string prefix_;
  std::int64_t bodyLimit_;
  ResolveFunc resolve_;
  ResolveTask resolveTask_;
};

}  // namespace velmo::net
