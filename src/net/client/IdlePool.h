#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/Asio.h"

namespace velmo::net {

// TLS over a socket that stays where it is (in its PooledConn).
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

// One upstream connection: a plain socket, or TLS over it. While idle it holds
// nothing but its socket (and its TLS session).
struct PooledConn {
  explicit PooledConn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;

  asio::ip::tcp::socket sock;
  std::unique_ptr<TlsStream> tls;  // set on a TLS connection; reads and writes go through it
  std::uint64_t idleSince = 0;     // while idle: its pool's sweep count when it came back
};
using PooledConnPtr = std::shared_ptr<PooledConn>;

class Endpoint;

// The idle upstream connections of one execution context, per owner (a
// transport) and destination (an Endpoint's id), newest last. It is a service of that context: a
// coroutine only ever gets connections whose sockets belong to its own context,
// and the sockets are closed with the context, never after it.
//
// Take checks a connection before handing it out (a non-blocking peek: the
// peer may have closed it while it was idle). Connections nobody takes are
// checked by a sweep every kSweepInterval while any are idle, so that those
// the peer closed (a backend that went away) do not pile up. Nothing of this
// costs a request more than the peek, and the sweep's timer never keeps an
// io_context's run() from returning.
//
// How many are kept follows the load: each destination counts its round trips
// in flight (from Take to Put or Done) and remembers the most there were over
// the last kPeakSweeps sweeps. As many idle connections as that peak needs
// beyond those in flight stay open however long they idle, so a load that
// comes back to its level opens none; the rest are closed by the sweep once
// idle longer than kSurplusIdle. Put keeps none past the pool's ceiling: a
// quarter of the soft limit on open files, shared among the pools of the
// process (one per context that proxies), read again at each sweep.
class IdlePool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::chrono::seconds kSweepInterval{10};
  // Sweeps over which a destination's peak of round trips in flight counts.
  static constexpr std::size_t kPeakSweeps = 3;
  // Idle time after which a connection beyond what the peak needs is closed.
  static constexpr std::chrono::seconds kSurplusIdle{60};

  explicit IdlePool(asio::execution_context& ctx);
  ~IdlePool() override;

  // The pool of the context that runs ex.
  static IdlePool& Of(const asio::any_io_executor& ex);

  // Begins a round trip to dest, which the caller ends with Put or Done
  // (nothing is counted for a retired one), and returns the most recently
  // returned usable connection to dest, or null. retriable: the caller sends
  // its request again on a new connection should this one turn out closed
  // before any answer; a connection known to have received nothing since its
  // last answer is then handed out without a look (a system call). Others are
  // always looked at.
  PooledConnPtr Take(std::uint64_t owner, const Endpoint& dest, bool retriable = false);
  // Ends a round trip and keeps c for reuse; closes it when the pool is at its
  // ceiling, when `cap` (unless 0) connections to dest are idle already, or
  // when dest is retired (checked under the pool's lock, which the closing of
  // a retired destination's connections takes too).
  void Put(std::uint64_t owner, const Endpoint& dest, PooledConnPtr c, std::size_t cap);
  // Ends a round trip that gives no connection back.
  void Done(std::uint64_t owner, std::uint64_t dest);
  // How many connections are idle for owner and dest.
  std::size_t IdleCount(std::uint64_t owner, std::uint64_t dest);
  // Closes every idle connection of owner.
  void CloseIdle(std::uint64_t owner);
  // Closes owner's idle connections to dest.
  void CloseIdleTo(std::uint64_t owner, std::uint64_t dest);
  // The same in the pool of every context of the process, from any thread.
  static void CloseIdleEverywhere(std::uint64_t owner, std::uint64_t dest);
  // The idle connections in the pools of every context of the process, from
  // any thread (the metrics page).
  static std::size_t IdleTotalEverywhere();
  // What the timer does every kSweepInterval: closes the idle connections that
  // are no longer usable and those beyond the recent peak's need that idled
  // longer than kSurplusIdle, moves the peaks on by one sweep, and reads the
  // ceiling again.
  void Sweep();
  // The most idle connections this pool keeps, over all destinations.
  [[nodiscard]] std::size_t Ceiling();
  // A quarter of the soft limit on open files (none: unlimited) over the pools.
  static std::size_t CeilingFor(std::uint64_t softLimit, std::size_t pools);

 private:
  // One owner's connections to one destination.
  struct Dest {
    std::vector<PooledConnPtr> idle;  // the longest idle first
    std::size_t inFlight = 0;         // round trips between Take and Put or Done
    std::size_t peak = 0;             // the most in flight since the last sweep
    std::array<std::size_t, kPeakSweeps> pastPeaks{};  // those of the sweeps before, round robin
    std::size_t pastNext = 0;
  };
  using ByDest = std::unordered_map<std::uint64_t, Dest>;

  void shutdown() override;
  // owner's entry for dest; null when there is none and create is not set.
  Dest* destLocked(std::uint64_t owner, std::uint64_t dest, bool create);
  void sweepLocked(Dest& d);
  void readCeilingLocked();
  void armSweepLocked(const asio::any_io_executor& ex);
  void onSweepTimer(const boost::system::error_code& ec);

  std::mutex mu_;
  std::unordered_map<std::uint64_t, ByDest> idle_;
  // The entry the last lookup found: a proxy sends to one destination again and
  // again. Entries stay put in their maps until erased, which clears this.
  Dest* lastDest_ = nullptr;
  std::uint64_t lastOwner_ = 0;
  std::uint64_t lastDestId_ = 0;
  std::size_t idleTotal_ = 0;
  std::size_t ceiling_ = 0;
  std::uint64_t sweeps_ = 0;  // sweeps so far: the clock of idle times
  std::optional<asio::steady_timer> sweepTimer_;
  bool sweepArmed_ = false;
  bool shutDown_ = false;
};

// Whether an idle connection may carry another request: nothing readable on it
// (no end of stream, no stray bytes, no error) and, over TLS, nothing the TLS
// layer holds unread (a close alert, say). Never blocks. trustDrained: a plain
// connection marked drained with no event since is taken as quiet without a
// look; an end of stream that came with the last answer's bytes is then missed.
bool IdleConnUsable(PooledConn& c, bool trustDrained = false);

}  // namespace velmo::net
