/*
 * Collects log lines through a callback registered with the logger and lets a test query them or
 * wait for one. The callback appends under mu_ and signals added_; the queries return copies made
 * under the same mutex, so a result does not change while logging goes on.
 */
#include "support/LogLines.h"

#include <algorithm>
#include <iterator>

#include "base/Logger.h"

namespace velmo::testing {

LogLines::LogLines() {
  logger::SetCaptureForTest([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    added_.notify_all();
  });
}

// The callback holds this, so it is unregistered before the members go.
LogLines::~LogLines() { logger::SetCaptureForTest(nullptr); }

std::vector<std::string> LogLines::All() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogLines::Starting(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.starts_with(prefix); });
  return out;
}

std::vector<std::string> LogLines::Holding(std::string_view text) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.find(text) != std::string::npos; });
  return out;
}

bool LogLines::WaitFor(std::string_view text, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // The predicate is checked before the first sleep, so a line logged earlier counts at once.
  return added_.wait_for(lock, bound, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  });
}

}  // namespace velmo::testing
