#include "net/IdlePool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace velmo::net {

asio::execution_context::id IdlePool::id;

IdlePool::IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

IdlePool::~IdlePool() = default;

IdlePool& IdlePool::Of(const asio::any_io_executor& ex) {
  return asio::use_service<IdlePool>(asio::query(ex, asio::execution::context));
}

bool IdleConnUsable(asio::ip::tcp::socket& s) {
  if (!s.is_open()) return false;
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0: the peer closed; >0: bytes nobody asked for; only "would block" means quiet.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

PooledConnPtr IdlePool::Take(std::uint64_t owner, std::string_view address) {
  for (;;) {
    PooledConnPtr c;
    {
      std::lock_guard lock(mu_);
      auto o = idle_.find(owner);
      if (o == idle_.end()) return nullptr;
      auto a = o->second.find(address);
      if (a == o->second.end() || a->second.empty()) return nullptr;
      c = std::move(a->second.back());
      a->second.pop_back();
      c->idle = false;
    }
    boost::system::error_code ignored;
    c->sock.cancel(ignored);  // ends the readability watch
    if (IdleConnUsable(c->sock)) return c;
    c->sock.close(ignored);
  }
}

void IdlePool::Put(std::uint64_t owner, std::string_view address, PooledConnPtr c, std::size_t cap) {
  std::lock_guard lock(mu_);
  if (shutDown_) return;
  ByAddress& byAddr = idle_[owner];
  auto a = byAddr.find(address);
  if (a == byAddr.end()) a = byAddr.emplace(std::string(address), std::vector<PooledConnPtr>()).first;
  std::vector<PooledConnPtr>& list = a->second;
  if (list.size() >= cap) return;  // c closes as the last reference goes
  c->idle = true;
  list.push_back(c);
  watch(&list, c);
}

void IdlePool::watch(std::vector<PooledConnPtr>* list, const PooledConnPtr& c) {
  // A pending wait counts as work of its io_context, and an idle connection is
  // no reason to keep a context running (a run() that should return once its
  // requests are done would wait for the backend to close the connection):
  // the wait is discounted while pending, and counted again as it completes.
  using IoExecutor = asio::io_context::executor_type;
  const IoExecutor* found = c->sock.get_executor().target<IoExecutor>();
  std::optional<IoExecutor> io;
  if (found) io.emplace(*found);
  c->sock.async_wait(asio::socket_base::wait_read, [this, list, c, io](boost::system::error_code ec) {
    if (io) io->on_work_started();
    if (ec == asio::error::operation_aborted) return;  // taken for a request, or the context is ending
    dropDead(list, c);
  });
  if (io) io->on_work_finished();
}

void IdlePool::dropDead(std::vector<PooledConnPtr>* list, const PooledConnPtr& c) {
  std::lock_guard lock(mu_);
  if (!c->idle) return;  // taken meanwhile; Take checks it again
  c->idle = false;
  auto it = std::find(list->begin(), list->end(), c);
  if (it != list->end()) list->erase(it);
  boost::system::error_code ignored;
  c->sock.close(ignored);
}

std::size_t IdlePool::IdleCount(std::uint64_t owner, std::string_view address) {
  std::lock_guard lock(mu_);
  auto o = idle_.find(owner);
  if (o == idle_.end()) return 0;
  auto a = o->second.find(address);
  return a == o->second.end() ? 0 : a->second.size();
}

void IdlePool::CloseIdle(std::uint64_t owner) {
  std::lock_guard lock(mu_);
  auto o = idle_.find(owner);
  if (o == idle_.end()) return;
  for (auto& [addr, list] : o->second) {
    for (auto& c : list) {
      c->idle = false;
      boost::system::error_code ignored;
      c->sock.close(ignored);
    }
    list.clear();
  }
}

void IdlePool::shutdown() {
  std::lock_guard lock(mu_);
  shutDown_ = true;
  for (auto& [owner, byAddr] : idle_) {
    for (auto& [addr, list] : byAddr) {
      for (auto& c : list) {
        c->idle = false;
        boost::system::error_code ignored;
        c->sock.close(ignored);
      }
      list.clear();
    }
  }
}

}  // namespace velmo::net
