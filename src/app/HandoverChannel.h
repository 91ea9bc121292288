#pragma once

#include <string>
#include <string_view>

#include "base/Duration.h"
#include "base/Result.h"
#include "base/UniqueFd.h"

namespace velmo {

// The line between a gateway and its successor during a live upgrade: one end
// of a socket pair, carrying lines of text. Blocking, with a time limit per
// receive: used only by the upgrade's own thread and at the successor's start,
// never on an I/O thread.
class HandoverChannel {
 public:
  explicit HandoverChannel(UniqueFd fd) : fd_(std::move(fd)) {}

  // Sends line and a line feed.
  Error Send(std::string_view line);
  // The next line, without its line feed. Fails when the other side has
  // closed (it exited), on a read error, or when nothing whole came within limit.
  Result<std::string> Receive(Duration limit);
  // Closes this end: the other side's Receive fails at once.
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string buffered_;  // received bytes after the last whole line
};

}  // namespace velmo
