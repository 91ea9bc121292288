/*
 * Collects a body through pairs of Prepare and Commit, then streams it back through Read. Bytes
 * fill growing memory blocks up to the threshold; later ones gather in a stage buffer that
 * flushStage moves to the file whenever it is full. Read drains blocks, file and stage in that
 * order and frees each as it is used up, so a body can be read back only once.
 */
#include "net/proxy/BufferedBody.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/Env.h"

namespace velmo::net {
namespace {

constexpr std::size_t kFirstBlock = 16 * 1024;
constexpr std::size_t kMaxBlock = 1024 * 1024;

}  // namespace

const Error ErrSpillExhausted = Error::New("spill space exhausted");

BufferedBody::BufferedBody(std::int64_t spillThreshold, std::string spillDir, SpillBudget::Account spill)
    : threshold_(std::max<std::int64_t>(spillThreshold, 0)), dir_(std::move(spillDir)), spill_(spill) {}

BufferedBody::~BufferedBody() { dropFile(); }

void BufferedBody::dropFile() {
  file_.reset();
  // The exchange zeroes charged_, so the destructor's call after Read has already dropped the file
  // gives back nothing twice.
  if (spill_.budget != nullptr) spill_.budget->Give(spill_.owner, std::exchange(charged_, 0));
}

std::string BufferedBody::DefaultSpillDir() { return env("TMPDIR", "/tmp"); }

net::asio::mutable_buffer BufferedBody::Prepare(std::size_t max) {
  max = std::max<std::size_t>(max, 1);
  if (!inMemory()) {
    if (!stage_) stage_.reset(new char[kFileChunk]);
    return net::asio::buffer(stage_.get() + staged_, std::min(kFileChunk - staged_, max));
  }
  // At least 1 here, since inMemory() held, so a new block always has room.
  const auto memLeft = static_cast<std::size_t>(threshold_ - memSize_);
  if (blocks_.empty() || blocks_.back().len == blocks_.back().cap) {
    // Blocks double up to 1 MiB: small bodies stay small, large ones take few
    // blocks. None reaches past the threshold.
    std::size_t cap = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().cap * 2, kMaxBlock);
    // With the default 1 MiB threshold the blocks are 16, 32, 64, 128, 256 and 512 KiB, and the
    // last is cut from 1 MiB to the 16 KiB left.
    cap = std::min(cap, memLeft);
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[cap]), cap, 0});
  }
  Block& b = blocks_.back();
  return net::asio::buffer(b.data.get() + b.len, std::min({b.cap - b.len, memLeft, max}));
}

Error BufferedBody::Commit(std::size_t n) {
  size_ += static_cast<std::int64_t>(n);
  // Tested before memSize_ grows, so it gives the answer Prepare acted on, even when these bytes
  // reach the threshold.
  if (inMemory()) {
    blocks_.back().len += n;
    memSize_ += static_cast<std::int64_t>(n);
    return Error();
  }
  staged_ += n;
  if (staged_ == kFileChunk) return flushStage();
  return Error();
}

Error BufferedBody::flushStage() {
  if (spill_.budget != nullptr) {
    // Charged before the write, so a refused piece never reaches the file; charged_ counts only
    // what was granted.
    if (!spill_.budget->Take(spill_.owner, static_cast<std::int64_t>(staged_))) return ErrSpillExhausted;
    charged_ += static_cast<std::int64_t>(staged_);
  }
  if (!file_) {
    const std::string dir = dir_.empty() ? DefaultSpillDir() : dir_;
    Result<SpillFile> f = SpillFile::Create(dir);
    if (!f) return f.error();
    file_.emplace(std::move(*f));
    spilled_ = true;
  }
  Error err = file_->Append(stage_.get(), staged_);
  staged_ = 0;
  return err;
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
    // Also steps over a block that was prepared but never filled.
    if (readOffset_ == b.len) {
      b.data.reset();  // sent on: no need to hold it any longer
      ++readBlock_;
      readOffset_ = 0;
    }
  }
  if (done < buf.size() && file_ && fileRead_ < file_->size()) {
    // One piece per call: the caller comes back for the rest.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>({static_cast<std::int64_t>(buf.size() - done), static_cast<std::int64_t>(kFileChunk),
                                file_->size() - fileRead_}));
    Result<std::size_t> got = file_->ReadAt(fileRead_, out + done, want);
    if (!got) co_return got.error();
    // Returning 0 would look like the end of the body, so a file shorter than its recorded size is
    // an error.
    if (*got == 0) co_return Error::New("read temporary file: ended early");
    done += *got;
    fileRead_ += static_cast<std::int64_t>(*got);
    if (fileRead_ == file_->size()) dropFile();  // sent on: give its space back now
    co_return done;
  }
  // The tail that never filled a piece stays in memory: 70 KiB past the threshold puts 64 KiB in
  // the file and leaves 6 KiB here. An excess below 64 KiB makes no file at all.
  if (done < buf.size() && stageRead_ < staged_) {
    std::size_t n = std::min(buf.size() - done, staged_ - stageRead_);
    std::memcpy(out + done, stage_.get() + stageRead_, n);
    done += n;
    stageRead_ += n;
    if (stageRead_ == staged_) stage_.reset();
  }
  co_return done;
}

}  // namespace velmo::net
