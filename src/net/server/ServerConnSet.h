#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velmo::net {

class ServerConn;

// The open connections of a server and whether it is closing; shared by the
// accept loop, the connections themselves and Shutdown. Thread-safe. It does not
// own the connections: each one removes itself when it is destroyed.
class ServerConnSet {
 public:
  // Registers c. False once the server is closing: the caller drops c instead.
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

 private:
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable emptied_;
  std::unordered_map<const ServerConn*, std::weak_ptr<ServerConn>> conns_;

  std::vector<std::shared_ptr<ServerConn>> liveLocked();
};

}  // namespace velmo::net
