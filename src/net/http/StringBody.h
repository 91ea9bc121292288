#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "net/http/BodyReader.h"

namespace velmo::net {

// A request body held in memory: for tests, and for bodies that were read
// ahead in full. Reads hand out at most `maxRead` bytes at a time so that
// readers that stop after the first piece show up in tests.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data, std::size_t maxRead = std::numeric_limits<std::size_t>::max())
      : data_(std::move(data)), maxRead_(maxRead == 0 ? 1 : maxRead) {}

  Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;

  // Bytes not yet read.
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  std::size_t maxRead_;
  std::size_t pos_ = 0;
};

}  // namespace velmo::net
