#include "net/proxy/StreamExchange.h"

namespace velmo::net {

void StreamExchange::Close() {
  // Runs on the answer's own executor: alive there means its writer is too.
  asio::post(ex_, [w = weak_from_this()] {
    if (auto self = w.lock()) self->w_.Cut();
  });
}

}  // namespace velmo::net
