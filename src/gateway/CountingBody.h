#pragma once

#include <cstdint>

#include "net/http/BodyReader.h"

namespace velmo::gateway {

// A request body that counts the bytes read through it, for the access log.
// Each read is a coroutine of its own: used only where the count is asked for.
class CountingBody final : public net::BodyReader {
 public:
  explicit CountingBody(net::BodyReader& inner) : inner_(inner) {}

  net::Task<Result<std::size_t>> Read(net::asio::mutable_buffer buf) override;

  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

 private:
  net::BodyReader& inner_;
  std::uint64_t bytes_ = 0;
};

}  // namespace velmo::gateway
