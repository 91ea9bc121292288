#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/UniqueFd.h"

namespace velmo::net {

// What the accept loop does near and at the limit on open files. A
// connection left in the kernel's queue for want of a descriptor hangs its
// client and, with the queue full, every client after it; so near the limit
// new connections are accepted and closed at once, and at the limit one
// descriptor held in reserve is given up for a moment to do the same.
// Connections already open are served on as before.
//
// How near: the number of an accepted connection's descriptor is the lowest
// free one, so every number below it is in use; one within `Margin` of the
// limit leaves too few for what the connections lead to (upstream
// connections, a backend's start). Costs nothing per accept; numbers freed
// below by closed connections make it a lower bound, and for what it misses
// the reserve is there.
//
// Every I/O thread accepts for itself, each with its own reserve. While one
// has given its reserve up, another thread's accept may take that very
// number: kept, it would turn the reserve into a client's connection, and
// once every reserve went that way no thread could refuse anyone. So a
// connection whose accept overlapped another thread's shedding is closed at
// once too, which hands the number back; and a thread that lost its reserve
// all the same takes the number of the next connection it accepts back as
// its reserve.
class AcceptShedding {
 public:
  AcceptShedding();

  // Read just before an accept, and passed to Admit after it.
  static std::uint64_t Ticket() { return sheds_.load(std::memory_order_seq_cst); }
  // Whether a connection accepted as fd, with the ticket read before its
  // accept, is kept. If not, it is closed here and counted as refused: too
  // near the limit, its accept overlapped another thread's shedding, or this
  // thread is without its reserve and no descriptor is left to take it again
  // but fd's.
  bool Admit(int fd, std::uint64_t ticket);
  // Whether a connection accepted as fd is too near the limit. Reads the
  // limit again before saying so, in case it was raised meanwhile.
  bool TooNear(int fd);
  // Whether some thread had its reserve given up at the ticket or since.
  static bool Overlapped(std::uint64_t ticket) {
    return (ticket & kInWindow) != 0 || sheds_.load(std::memory_order_seq_cst) != ticket;
  }
  // accept failed for want of descriptors: gives up the reserve, accepts one
  // waiting connection on listenFd and closes it (counted as Refused for
  // reason), takes the reserve again. `noneWaiting`: the queue is empty, wait
  // for the next client (accept fails for want of a descriptor whether one
  // waits or not, so only this tells). `failed`: no reserve to give up, or
  // another thread took the freed descriptor first; the caller waits a little.
  enum class Shed { one, noneWaiting, failed };
  Shed ShedOne(int listenFd, std::string_view reason);
  // Counts a connection closed at once, and logs that new ones are refused,
  // with the reason, at most once a second.
  void Refused(std::string_view reason);

  // The margin kept free below a limit: a sixteenth of it, 16 to 1024.
  static rlim_t Margin(rlim_t limit);

 private:
  void readLimit();

  // Low bits: the threads that have their reserve given up right now; above
  // them, how many sheddings began. Process-wide, as the limit is. One word,
  // so that a ticket holds both at one instant.
  static constexpr std::uint64_t kInWindow = 0xffff;
  static constexpr std::uint64_t kBegun = kInWindow + 1;
  static inline std::atomic<std::uint64_t> sheds_{0};

  UniqueFd reserve_;
  rlim_t limit_ = 0;
  rlim_t threshold_ = 0;  // the first descriptor number that is too near
  std::size_t refused_ = 0;  // since the last report
  std::chrono::steady_clock::time_point lastReport_{};
  bool reported_ = false;
};

}  // namespace velmo::net
