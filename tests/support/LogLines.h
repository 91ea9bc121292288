#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::testing {

// The lines of the process-wide logger (without their time prefix) from
// construction until destruction, for tests of what is logged. One at a time:
// the logger has one capture.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Every line so far, in the order written.
  std::vector<std::string> All();
  // The lines so far that begin with prefix.
  std::vector<std::string> Starting(std::string_view prefix);
  // The lines so far that hold text.
  std::vector<std::string> Holding(std::string_view text);
  // Waits until a line holds text; false when bound passed first.
  bool WaitFor(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace velmo::testing
