#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/Asio.h"

namespace velmo::net {

// One upstream connection. While idle it holds nothing but its socket.
struct PooledConn {
  explicit PooledConn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
  asio::ip::tcp::socket sock;
  bool idle = false;  // in a pool (guarded by the pool's mutex)
};
using PooledConnPtr = std::shared_ptr<PooledConn>;

// The idle upstream connections of one execution context, per owner (a
// transport) and address. It is a service of that context: a coroutine only
// ever gets connections whose sockets belong to its own context, and the
// sockets are closed with the context, never after it.
//
// An idle connection waits for readability: the peer closing it (or sending
// bytes nobody asked for) removes and closes it at once, so connections to a
// backend that went away do not pile up. Take checks once more before handing
// one out, since that event may not have been dispatched yet. The waits do
// not count as work of an io_context: idle connections never keep run() from
// returning.
class IdlePool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit IdlePool(asio::execution_context& ctx);
  ~IdlePool() override;

  // The pool of the context that runs ex.
  static IdlePool& Of(const asio::any_io_executor& ex);

  // The most recently returned usable connection, or null.
  PooledConnPtr Take(std::uint64_t owner, std::string_view address);
  // Keeps c for reuse, newest last; closes it when `cap` connections to that
  // address are idle already.
  void Put(std::uint64_t owner, std::string_view address, PooledConnPtr c, std::size_t cap);
  // How many connections are idle for owner and address.
  std::size_t IdleCount(std::uint64_t owner, std::string_view address);
  // Closes every idle connection of owner.
  void CloseIdle(std::uint64_t owner);

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using ByAddress = std::unordered_map<std::string, std::vector<PooledConnPtr>, StringHash, std::equal_to<>>;

  void shutdown() override;
  void watch(std::vector<PooledConnPtr>* list, const PooledConnPtr& c);
  void dropDead(std::vector<PooledConnPtr>* list, const PooledConnPtr& c);

  std::mutex mu_;
  // Node-based maps whose entries are never erased: a watch keeps a pointer to its list.
  std::unordered_map<std::uint64_t, ByAddress> idle_;
  bool shutDown_ = false;
};

// Whether an idle connection may carry another request: nothing readable on it
// (no end of stream, no stray bytes, no error). Never blocks.
bool IdleConnUsable(asio::ip::tcp::socket& s);

}  // namespace velmo::net
