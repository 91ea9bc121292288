#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/BodyReader.h"

namespace velmo::zbserver {

// A request body read ahead in full, held in blocks (no copy as it grows, no
// single huge allocation) and read back as a body stream.
class BufferedBody final : public net::BodyReader {
 public:
  // Room for the next bytes: at least 1 and at most max bytes.
  net::asio::mutable_buffer Prepare(std::size_t max);
  // n bytes of the last Prepare were filled.
  void Commit(std::size_t n);
  [[nodiscard]] std::int64_t size() const { return size_; }

  net::Task<Result<std::size_t>> Read(net::asio::mutable_buffer buf) override;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0;
    std::size_t len = 0;
  };
  std::vector<Block> blocks_;
  std::int64_t size_ = 0;
  std::size_t readBlock_ = 0;
  std::size_t readOffset_ = 0;
};

}  // namespace velmo::zbserver
