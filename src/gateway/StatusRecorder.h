#pragma once

#include "net/http/ResponseWriter.h"

namespace velmo::gateway {

// Wraps the response writer for the access log: records the status written,
// passes everything else through, flushes and connection take-over included,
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
  net::Task<Error> Write(std::string_view data) override { return inner_.Write(data); }
  std::optional<Error> TryWrite(std::string_view data) override { return inner_.TryWrite(data); }
  net::Task<Error> Flush() override { return inner_.Flush(); }
  [[nodiscard]] bool WroteHeader() const override { return inner_.WroteHeader(); }
  Result<net::Hijacked> Hijack() override { return inner_.Hijack(); }
  void Cut() override { inner_.Cut(); }

  [[nodiscard]] int status() const { return status_; }

 private:
  net::ResponseWriter& inner_;
  int status_ = 200;
};

}  // namespace velmo::gateway
