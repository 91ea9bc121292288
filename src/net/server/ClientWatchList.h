#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/Asio.h"

namespace velmo::net {

class ServerConn;

// The connections of one I/O context whose handler runs with the request read
// in full, for watching their clients. Starting the watch costs a system call,
// which a short request should not pay: a tick every `delay` starts it on the
// connections listed since before the previous tick, so only a handler that has
// run for a whole `delay` pays it (a delay of zero starts it at once). Used on
// its context's thread only.
class ClientWatchList {
 public:
  static constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);

  ClientWatchList(asio::io_context& ctx, std::chrono::nanoseconds delay);
  ClientWatchList(const ClientWatchList&) = delete;
  ClientWatchList& operator=(const ClientWatchList&) = delete;

  // Calls c.WatchClient() once c's handler has run for the delay. slot: where c
  // keeps its place in the list (kNotListed when it is not in it).
  void Add(ServerConn& c, std::size_t& slot);
  // Calls c.WatchClient() at the next tick.
  void AddNext(ServerConn& c, std::size_t& slot);
  void Remove(std::size_t& slot);
  // Stops ticking for good: before the context goes, once nothing runs on it.
  void Stop();

 private:
  struct Entry {
    ServerConn* conn;
    std::size_t* slot;
    std::uint64_t due;  // the tick that calls it
  };

  void list(ServerConn& c, std::size_t& slot, std::uint64_t due);
  void arm();
  void onTick();

  std::optional<asio::steady_timer> timer_;
  std::chrono::nanoseconds period_;
  bool immediate_;
  std::vector<Entry> entries_;
  std::uint64_t tick_ = 0;
  bool ticking_ = false;
  bool addedSinceTick_ = false;
};

}  // namespace velmo::net
