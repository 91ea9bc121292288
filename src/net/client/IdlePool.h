#pragma once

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
class IdlePool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::chrono::seconds kSweepInterval{10};

  explicit IdlePool(asio::execution_context& ctx);
  ~IdlePool() override;

  // The pool of the context that runs ex.
  static IdlePool& Of(const asio::any_io_executor& ex);

  // The most recently returned usable connection to dest (an Endpoint's id), or
  // null. retriable: the caller sends its request again on a new connection
  // should this one turn out closed before any answer; a connection known to
  // have received nothing since its last answer is then handed out without a
  // look (a system call). Others are always looked at.
  PooledConnPtr Take(std::uint64_t owner, std::uint64_t dest, bool retriable = false);
  // Keeps c for reuse; closes it when `cap` connections to dest are idle
  // already, or when dest is retired (checked under the pool's lock, which
  // the closing of a retired destination's connections takes too).
  void Put(std::uint64_t owner, const Endpoint& dest, PooledConnPtr c, std::size_t cap);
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
  // Closes the idle connections that are no longer usable (what the timer does).
  void Sweep();

 private:
  using ByDest = std::unordered_map<std::uint64_t, std::vector<PooledConnPtr>>;

  void shutdown() override;
  // owner's list for dest; null when there is none and create is not set.
  std::vector<PooledConnPtr>* listLocked(std::uint64_t owner, std::uint64_t dest, bool create);
  void armSweepLocked(const asio::any_io_executor& ex);
  void onSweepTimer(const boost::system::error_code& ec);

  std::mutex mu_;
  std::unordered_map<std::uint64_t, ByDest> idle_;
  // The list the last lookup found: a proxy sends to one destination again and
  // again. Lists stay put in their maps until erased, which clears this.
  std::vector<PooledConnPtr>* lastList_ = nullptr;
  std::uint64_t lastOwner_ = 0;
  std::uint64_t lastDest_ = 0;
  std::size_t idleTotal_ = 0;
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
