#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "net/http/BodyReader.h"
#include "net/proxy/SpillBudget.h"
#include "net/proxy/SpillFile.h"

namespace velmo::net {

// A request body read ahead in full and read back as a body stream. The first
// spillThreshold bytes are held in memory blocks (no copy as it grows, no
// single huge allocation); the rest of a longer body goes to an unlinked
// temporary file, so that large uploads cost disk (page cache), not heap.
// The file is written and read in pieces of at most kFileChunk bytes: plain
// system calls on a local file that short stay cheap on an I/O thread.
// A spill cap was reached: "spill space exhausted".
extern const Error ErrSpillExhausted;

class BufferedBody final : public net::BodyReader {
 public:
  static constexpr std::int64_t kSpillThreshold = 1 << 20;
  static constexpr std::size_t kFileChunk = 64 * 1024;

  // spillDir empty: the directory of DefaultSpillDir, looked up when the body
  // first needs its file. spill: where the file's space is charged, a piece
  // before it is written; a piece past a cap fails the body with
  // ErrSpillExhausted. The space goes back when the file does.
  explicit BufferedBody(std::int64_t spillThreshold = kSpillThreshold, std::string spillDir = {},
                        SpillBudget::Account spill = {});
  ~BufferedBody() override;
  BufferedBody(const BufferedBody&) = delete;
  BufferedBody& operator=(const BufferedBody&) = delete;

  // Room for the next bytes: at least 1 and at most max bytes.
  net::asio::mutable_buffer Prepare(std::size_t max);
  // n bytes of the last Prepare were filled. Fails when the temporary file
  // cannot be made or written.
  Error Commit(std::size_t n);
  [[nodiscard]] std::int64_t size() const { return size_; }
  // Whether part of the body went to a file.
  [[nodiscard]] bool spilled() const { return spilled_; }

  // Reads back in order: the memory blocks, the file, then the last bytes
  // still staged in memory. Read only once all bytes are in.
  net::Task<Result<std::size_t>> Read(net::asio::mutable_buffer buf) override;

  // TMPDIR when set and not empty, else /tmp.
  static std::string DefaultSpillDir();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0;
    std::size_t len = 0;
  };
  [[nodiscard]] bool inMemory() const { return memSize_ < threshold_; }
  Error flushStage();
  void dropFile();

  std::int64_t threshold_;
  std::string dir_;
  std::vector<Block> blocks_;
  std::int64_t memSize_ = 0;  // bytes in blocks_
  std::int64_t size_ = 0;
  std::size_t readBlock_ = 0;
  std::size_t readOffset_ = 0;
  // Bytes past the threshold gather here and go to the file a full piece at a time.
  std::unique_ptr<char[]> stage_;
  std::size_t staged_ = 0;
  std::size_t stageRead_ = 0;
  std::optional<SpillFile> file_;  // reset once read back
  SpillBudget::Account spill_;
  std::int64_t charged_ = 0;  // of spill_, for file_
  bool spilled_ = false;
  std::int64_t fileRead_ = 0;
};

}  // namespace velmo::net
