#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Duration.h"
#include "base/Result.h"
#include "base/UniqueFd.h"

namespace velmo {

// The line between a gateway and its successor during a live upgrade: one end
// of a socket pair, carrying lines of text, and descriptors with them.
// Blocking, with a time limit per receive: used only by threads of the
// upgrade's own, never on an I/O thread. Send may be called from any thread
// (one line goes out whole before the next); receiving is one thread's.
class HandoverChannel {
 public:
  explicit HandoverChannel(UniqueFd fd) : fd_(std::move(fd)) {}
  HandoverChannel(HandoverChannel&& o) noexcept
      : fd_(std::move(o.fd_)), buffered_(std::move(o.buffered_)), fds_(std::move(o.fds_)) {}

  // Sends line and a line feed, with fds (SCM_RIGHTS, copies of them) on its
  // first byte: the other side has them by the time the line is whole.
  Error Send(std::string_view line, std::span<const int> fds = {});
  // The next line, without its line feed. Fails when the other side has
  // closed (it exited), on a read error, or when nothing whole came within limit.
  Result<std::string> Receive(Duration limit);
  // Receive, but nothing whole within limit is nullopt, not an error.
  Result<std::optional<std::string>> Poll(Duration limit);
  // The first n descriptors received and not taken yet, in the order they
  // were sent (close-on-exec); fewer when fewer came. Taken after the line
  // they came with, they are that line's.
  std::vector<UniqueFd> TakeFds(std::size_t n);
  // Closes this end: the other side's Receive fails at once.
  void Close() { fd_.reset(); }
  // Any thread: ends a Receive under way here (it fails), and every Send.
  void Shut();

 private:
  Result<std::optional<std::string>> next(Duration limit, bool timeoutIsError);

  UniqueFd fd_;
  std::mutex sendMu_;
  std::string buffered_;  // received bytes after the last whole line
  std::deque<UniqueFd> fds_;  // received descriptors not taken yet
};

}  // namespace velmo
