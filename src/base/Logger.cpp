#include "base/Logger.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

namespace velmo::logger {
namespace {

// Records are told apart from lines by their level: they keep the bare
// text, lines get the time prefix. One sink serves both, so its mutex keeps
// every line and record whole.
constexpr auto kLineLevel = spdlog::level::info;
constexpr auto kRecordLevel = spdlog::level::debug;

class Formatter final : public spdlog::formatter {
 public:
  Formatter()
      : stamped_("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local), bare_("%v") {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    (msg.level == kRecordLevel ? bare_ : stamped_).format(msg, dest);
  }
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<Formatter>(); }

 private:
  spdlog::pattern_formatter stamped_;
  spdlog::pattern_formatter bare_;
};

struct State {
  std::shared_ptr<spdlog::logger> log;
  std::mutex captureMu;
  std::function<void(std::string_view)> capture;

  State() {
    // The sink's own mutex keeps lines whole; stderr is unbuffered, so each line is one write.
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    log = std::make_shared<spdlog::logger>("velmo", sink);
    log->set_formatter(std::make_unique<Formatter>());
    log->set_level(spdlog::level::trace);
    log->flush_on(spdlog::level::trace);
  }
};

State& state() {
  static State* s = new State();  // never destroyed: usable from any thread until exit
  return *s;
}

}  // namespace

namespace {

void write(spdlog::level::level_enum level, std::string_view message) {
  State& s = state();
  s.log->log(level, message);
  std::lock_guard lock(s.captureMu);
  if (s.capture) s.capture(message);
}

}  // namespace

void Line(std::string_view message) { write(kLineLevel, message); }

void Record(std::string_view line) { write(kRecordLevel, line); }

void FatalLine(std::string_view message) {
  Line(message);
  state().log->flush();
  std::_Exit(1);
}

void SetCaptureForTest(std::function<void(std::string_view)> capture) {
  State& s = state();
  std::lock_guard lock(s.captureMu);
  s.capture = std::move(capture);
}

}  // namespace velmo::logger
