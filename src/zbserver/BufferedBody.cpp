/*
 * Keeps a body in a list of blocks that Prepare and Commit fill at the back and Read drains from
 * the front. Filling must be finished before reading starts, because Read frees a block on
 * reaching its len, even if cap leaves room.
 */
#include "zbserver/BufferedBody.h"

#include <algorithm>
#include <cstring>

namespace velmo::zbserver {
namespace {

constexpr std::size_t kFirstBlock = 16 * 1024;
constexpr std::size_t kMaxBlock = 1024 * 1024;

}  // namespace

net::asio::mutable_buffer BufferedBody::Prepare(std::size_t max) {
  if (blocks_.empty() || blocks_.back().len == blocks_.back().cap) {
    // Blocks double up to 1 MiB: small bodies stay small, large ones take few blocks.
    std::size_t cap = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().cap * 2, kMaxBlock);
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[cap]), cap, 0});
  }
  Block& b = blocks_.back();
  // Can be shorter than max: with 16000 of 16384 bytes used and max 1000, it offers 384. A max of
  // 0 counts as 1.
  return net::asio::buffer(b.data.get() + b.len, std::min(b.cap - b.len, std::max<std::size_t>(max, 1)));
}

void BufferedBody::Commit(std::size_t n) {
  // Needs an earlier Prepare, and n no larger than the buffer it returned.
  blocks_.back().len += n;
  size_ += static_cast<std::int64_t>(n);
}

net::Task<Result<std::size_t>> BufferedBody::Read(net::asio::mutable_buffer buf) {
  auto* out = static_cast<char*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size() && readBlock_ < blocks_.size()) {
    Block& b = blocks_[readBlock_];
    std::size_t n = std::min(buf.size() - done, b.len - readOffset_);
    std::memcpy(out + done, b.data.get() + readOffset_, n);
    done += n;
    readOffset_ += n;
    if (readOffset_ == b.len) {
      b.data.reset();  // sent on: no need to hold it any longer
      ++readBlock_;
      readOffset_ = 0;
    }
  }
  // 0 means the end of the body, or an empty buf.
  co_return done;
}

}  // namespace velmo::zbserver
