/*
 * Passes reads on to the wrapped body and totals the bytes delivered; a failed read adds nothing.
 */
#include "gateway/CountingBody.h"

namespace velmo::gateway {

net::Task<Result<std::size_t>> CountingBody::Read(net::asio::mutable_buffer buf) {
  Result<std::size_t> n = co_await inner_.Read(buf);
  if (n) bytes_ += *n;
  co_return n;
}

}  // namespace velmo::gateway
