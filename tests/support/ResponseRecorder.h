#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/ResponseWriter.h"

namespace velmo::net {

// An in-memory ResponseWriter for tests: keeps the status, the header as it
// would have gone out on the wire, the body and how the handler flushed.
// Not thread-safe; one handler writes at a time.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  Headers& Trailer() override { return trailer_; }
  void WriteHeader(int status) override;
  Task<Error> Write(std::string_view data) override;
  Task<Error> Flush() override;
  [[nodiscard]] bool WroteHeader() const override { return wroteHeader_; }
  // Always fails: there is no connection to take over.
  Result<Hijacked> Hijack() override;

  // The status sent: the written one, else 200 (what a handler that writes
  // nothing answers).
  [[nodiscard]] int status() const { return wroteHeader_ ? status_ : 200; }
  [[nodiscard]] const std::string& body() const { return body_; }
  // The header as sent: a snapshot taken when the status was written, so later
  // changes do not show. Before that, the live header.
  [[nodiscard]] const Headers& sentHeader() const { return wroteHeader_ ? sent_ : header_; }
  // One field of the header as sent, "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] const Headers& trailer() const { return trailer_; }
  [[nodiscard]] int flushCount() const { return flushCount_; }
  [[nodiscard]] bool flushed() const { return flushCount_ > 0; }
  // The size of every successful Write call, in order.
  [[nodiscard]] const std::vector<std::size_t>& writeSizes() const { return writeSizes_; }

  // Makes every later Write and Flush fail with err (a client that went away).
  void FailWrites(Error err) { failWith_ = std::move(err); }

 private:
  Headers header_;
  Headers sent_;
  Headers trailer_;
  int status_ = 0;
  bool wroteHeader_ = false;
  std::string body_;
  int flushCount_ = 0;
  std::vector<std::size_t> writeSizes_;
  Error failWith_;
};

}  // namespace velmo::net
