#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmo::net {

class ServerConn;

// The open connections of a server and whether it is closing; shared by the
// accept loop, the connections themselves and Shutdown. Thread-safe. It does not
// own the connections: each one removes itself when it is destroyed.
//
// It also keeps the limits on them: how many may be open (in all and from one
// client address) and how much memory their partial headers may hold.
class ServerConnSet {
 public:
  struct Limits {
    std::size_t maxConns = 0;         // zero: no cap
    std::size_t maxConnsPerAddr = 0;  // zero: no cap
    std::size_t headerBytes = 0;      // zero: no budget
  };

  ServerConnSet() = default;
  explicit ServerConnSet(Limits limits) : limits_(limits) {}

  // Registers c. False once the server is closing, or when c would pass a cap
  // with no idle connection to close for it: the caller drops c instead. At a
  // cap, the connection idle the longest (of c's address, for that cap) is
  // told to close, and c is let in.
  bool Add(const std::shared_ptr<ServerConn>& c);
  // Forgets c; wakes WaitEmpty when it was the last one.
  void Remove(const ServerConn* c);
  [[nodiscard]] bool closing() const { return closing_.load(); }
  // Marks the server closing and returns the connections open at that moment.
  std::vector<std::shared_ptr<ServerConn>> BeginClose();
  // The connections open now.
  std::vector<std::shared_ptr<ServerConn>> Snapshot();
  // Waits until no connection is open or the deadline passes; true when none is open.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

  // Whether partial headers are budgeted at all.
  [[nodiscard]] bool headerBudgeted() const { return limits_.headerBytes > 0; }
  // Takes n more bytes of the header budget; false (nothing taken) when that
  // would pass it.
  bool ChargeHeader(std::size_t n);
  // Gives n bytes back. True when a flood of large headers has just subsided
  // (the budget was near its end and is mostly free again): the caller then
  // calls FloodOver.
  bool RefundHeader(std::size_t n);
  // What to do once a flood has subsided (RefundHeader said so); set before serving.
  void OnFloodOver(std::function<void()> fn) { floodOver_ = std::move(fn); }
  void FloodOver() const {
    if (floodOver_) floodOver_();
  }
  [[nodiscard]] std::size_t headerBytes() const { return headerBytes_.load(std::memory_order_relaxed); }

 private:
  const Limits limits_{};
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable emptied_;
  std::unordered_map<const ServerConn*, std::weak_ptr<ServerConn>> conns_;
  // Open connections per client address, with maxConnsPerAddr only.
  std::unordered_map<std::string, std::size_t> perAddr_;
  std::atomic<std::size_t> headerBytes_{0};
  std::atomic<bool> headerFlood_{false};
  std::function<void()> floodOver_;

  std::vector<std::shared_ptr<ServerConn>> liveLocked();
  bool addLocked(const std::shared_ptr<ServerConn>& c, std::shared_ptr<ServerConn>& victim);
  // Marks the connection idle the longest (of addr, unless empty) to close
  // and hands it to victim, to be told so once the lock is released (the
  // last reference to a connection may go with that, and its destructor
  // takes the lock); false when there is none.
  bool closeOldestIdleLocked(std::string_view addr, std::shared_ptr<ServerConn>& victim);
};

}  // namespace velmo::net
