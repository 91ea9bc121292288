#include "base/Logger.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

namespace velmo::logger {
namespace {

struct State {
  std::shared_ptr<spdlog::logger> log;
  std::mutex captureMu;
  std::function<void(std::string_view)> capture;

  State() {
    // The sink's own mutex keeps lines whole; stderr is unbuffered, so each line is one write.
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    log = std::make_shared<spdlog::logger>("velmo", sink);
    log->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    log->set_level(spdlog::level::trace);
    log->flush_on(spdlog::level::trace);
  }
};

State& state() {
  static State* s = new State();  // never destroyed: usable from any thread until exit
  return *s;
}

}  // namespace

void Line(std::string_view message) {
  State& s = state();
  s.log->log(spdlog::level::info, message);
  std::lock_guard lock(s.captureMu);
  if (s.capture) s.capture(message);
}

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
