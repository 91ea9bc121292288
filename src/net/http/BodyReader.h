#pragma once

#include <cstddef>

#include "base/Result.h"
#include "net/Asio.h"

namespace velmo::net {

// The body of an incoming request, read as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes into buf. Returns 0 once the body has ended.
  // The first read answers a pending "Expect: 100-continue".
  virtual Task<Result<std::size_t>> Read(asio::mutable_buffer buf) = 0;
};

}  // namespace velmo::net
