#pragma once

#include <cstdint>

#include "net/http/ResponseWriter.h"

namespace velmo::gateway {

// Wraps the response writer for the access log: records the status written
// and counts the body bytes handed on, passes everything else through, flushes and connection take-over included,
// so streamed answers stay live with the log on.
class StatusRecorder final : public net::ResponseWriter {
 public:
  explicit StatusRecorder(net::ResponseWriter& inner) : inner_(inner) {}

  net::Headers& Header() override { return inner_.Header(); }
  net::Headers& Trailer() override { return inner_.Trailer(); }
  void WriteHeader(int status) override {
    if (!inner_.WroteHeader()) status_ = status;
    inner_.WriteHeader(status);
  }
  net::Task<Error> Write(std::string_view data) override {
    bytes_ += data.size();
    return inner_.Write(data);
  }
  std::optional<Error> TryWrite(std::string_view data) override {
    std::optional<Error> done = inner_.TryWrite(data);
    if (done && done->ok()) bytes_ += data.size();
    return done;
  }
  net::Task<Error> Flush() override { return inner_.Flush(); }
  [[nodiscard]] bool WroteHeader() const override { return inner_.WroteHeader(); }
  Result<net::Hijacked> Hijack() override { return inner_.Hijack(); }
  void Cut() override { inner_.Cut(); }

  [[nodiscard]] int status() const { return status_; }
  // Body bytes given to the writer (a refused TryWrite not counted).
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

 private:
  net::ResponseWriter& inner_;
  int status_ = 200;
  std::uint64_t bytes_ = 0;
};

}  // namespace velmo::gateway
