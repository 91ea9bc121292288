#include "net/client/IdlePool.h"

#include "net/client/Endpoint.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include "net/runtime/SocketReadiness.h"

namespace velmo::net {
namespace {

using IoExecutor = asio::io_context::executor_type;

// A pending timer wait counts as work of its io_context; the sweep is no reason
// to keep a context running (a run() that should return once its requests are
// done would otherwise wait for the next tick). The wait is discounted while
// pending and counted again as it completes.
void discountWork(const asio::any_io_executor& ex) {
  if (const IoExecutor* io = ex.target<IoExecutor>()) io->on_work_finished();
}
void recountWork(const asio::any_io_executor& ex) {
  if (const IoExecutor* io = ex.target<IoExecutor>()) io->on_work_started();
}

void closeQuietly(asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

// Every pool of the process, for closing the connections to a destination in all
// of them at once. Never destroyed: a context (and its pool) may be destroyed
// during the process's exit, after function statics are gone.
std::mutex& registryMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<IdlePool*>& registry() {
  static auto* pools = new std::vector<IdlePool*>;
  return *pools;
}
// The pools alive, for sharing the ceiling without the registry's lock.
std::atomic<std::size_t> poolCount{0};

constexpr std::uint64_t kSurplusSweeps = IdlePool::kSurplusIdle / IdlePool::kSweepInterval;

}  // namespace

asio::execution_context::id IdlePool::id;

IdlePool::IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
  poolCount.fetch_add(1, std::memory_order_relaxed);
  readCeilingLocked();  // nobody else sees this pool yet
  std::lock_guard lock(registryMu());
  registry().push_back(this);
}

// Bumped whenever a pool goes, so that no thread's cached pool outlives its context.
static std::atomic<std::uint64_t> poolsGone{0};

IdlePool::~IdlePool() {
  poolsGone.fetch_add(1, std::memory_order_release);
  poolCount.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(registryMu());
  std::erase(registry(), this);
}

void IdlePool::CloseIdleEverywhere(std::uint64_t owner, std::uint64_t dest) {
  std::lock_guard lock(registryMu());
  for (IdlePool* pool : registry()) pool->CloseIdleTo(owner, dest);
}

std::size_t IdlePool::IdleTotalEverywhere() {
  std::lock_guard lock(registryMu());
  std::size_t total = 0;
  for (IdlePool* pool : registry()) {
    std::lock_guard poolLock(pool->mu_);
    total += pool->idleTotal_;
  }
  return total;
}

// Idle sockets have no operation pending and are only ever touched under mu_,
// so any thread may close them here.
void IdlePool::CloseIdleTo(std::uint64_t owner, std::uint64_t dest) {
  std::lock_guard lock(mu_);
  auto o = idle_.find(owner);
  if (o == idle_.end()) return;
  auto a = o->second.find(dest);
  if (a == o->second.end()) return;
  for (auto& c : a->second.idle) closeQuietly(c->sock);
  idleTotal_ -= a->second.idle.size();
  if (lastDest_ == &a->second) lastDest_ = nullptr;
  o->second.erase(a);
}

IdlePool::Dest* IdlePool::destLocked(std::uint64_t owner, std::uint64_t dest, bool create) {
  if (lastDest_ != nullptr && lastOwner_ == owner && lastDestId_ == dest) return lastDest_;
  Dest* d = nullptr;
  if (create) {
    d = &idle_[owner][dest];
  } else {
    auto o = idle_.find(owner);
    if (o == idle_.end()) return nullptr;
    auto a = o->second.find(dest);
    if (a == o->second.end()) return nullptr;
    d = &a->second;
  }
  lastDest_ = d;
  lastOwner_ = owner;
  lastDestId_ = dest;
  return d;
}

std::size_t IdlePool::CeilingFor(std::uint64_t softLimit, std::size_t pools) {
  if (softLimit == std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(softLimit / 4 / std::max<std::size_t>(pools, 1));
}

void IdlePool::readCeilingLocked() {
  rlimit lim{};
  std::uint64_t soft = std::numeric_limits<std::uint64_t>::max();
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) soft = lim.rlim_cur;
  ceiling_ = CeilingFor(soft, poolCount.load(std::memory_order_relaxed));
}

std::size_t IdlePool::Ceiling() {
  std::lock_guard lock(mu_);
  return ceiling_;
}

IdlePool& IdlePool::Of(const asio::any_io_executor& ex) {
  // Each request asks; the service registry's lookup takes a lock and a search.
  struct Cached {
    asio::execution_context* ctx = nullptr;
    IdlePool* pool = nullptr;
    std::uint64_t gone = 0;
  };
  thread_local Cached cached;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  const std::uint64_t gone = poolsGone.load(std::memory_order_acquire);
  if (cached.ctx != &ctx || cached.gone != gone) cached = {&ctx, &asio::use_service<IdlePool>(ctx), gone};
  return *cached.pool;
}

bool IdleConnUsable(PooledConn& c, bool trustDrained) {
  asio::ip::tcp::socket& s = c.sock;
  if (!s.is_open()) return false;
  // Drained when its last answer was read, and no event since: an end of
  // stream or stray bytes arriving later would have marked it.
  if (trustDrained && !c.tls && SocketReadiness::KnownDrained(s)) return true;
  char byte;
  ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0: the peer closed; >0: bytes nobody asked for; only "would block" means quiet.
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  // Nothing there: the read of the answer then waits for the reactor's event
  // instead of trying the socket right after the request went out.
  SocketReadiness::MarkDrained(s);
  if (!c.tls) return true;
  // Records read from the socket along with the last answer but not yet taken
  // by TLS (or taken and not read) are past the answer: the session is not clean.
  SSL* ssl = c.tls->native_handle();
  return SSL_pending(ssl) == 0 && SSL_has_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0;
}

PooledConnPtr IdlePool::Take(std::uint64_t owner, const Endpoint& dest, bool retriable) {
  bool counted = false;
  for (;;) {
    PooledConnPtr c;
    {
      std::lock_guard lock(mu_);
      // A retired destination's entry is gone for good: none is made again.
      if (dest.retired()) return nullptr;
      Dest& d = *destLocked(owner, dest.id(), true);
      if (!counted) {
        counted = true;
        if (++d.inFlight > d.peak) d.peak = d.inFlight;
      }
      if (d.idle.empty()) return nullptr;
      c = std::move(d.idle.back());
      d.idle.pop_back();
      --idleTotal_;
    }
    if (IdleConnUsable(*c, retriable)) return c;
    closeQuietly(c->sock);
  }
}

void IdlePool::Done(std::uint64_t owner, std::uint64_t dest) {
  std::lock_guard lock(mu_);
  Dest* d = destLocked(owner, dest, false);
  if (d != nullptr && d->inFlight > 0) --d->inFlight;
}

void IdlePool::Put(std::uint64_t owner, const Endpoint& dest, PooledConnPtr c, std::size_t cap) {
  std::lock_guard lock(mu_);
  // A retired destination's entry is gone with its count.
  if (shutDown_ || dest.retired()) return;  // c closes as the last reference goes
  Dest& d = *destLocked(owner, dest.id(), true);
  if (d.inFlight > 0) --d.inFlight;
  if (idleTotal_ >= ceiling_ || (cap != 0 && d.idle.size() >= cap)) return;  // likewise
  if (!sweepArmed_) armSweepLocked(c->sock.get_executor());
  c->idleSince = sweeps_;
  d.idle.push_back(std::move(c));
  ++idleTotal_;
}

void IdlePool::armSweepLocked(const asio::any_io_executor& ex) {
  if (!sweepTimer_) sweepTimer_.emplace(ex);
  sweepArmed_ = true;
  sweepTimer_->expires_after(kSweepInterval);
  asio::any_io_executor timerEx = sweepTimer_->get_executor();
  sweepTimer_->async_wait([this, timerEx](const boost::system::error_code& ec) {
    recountWork(timerEx);
    if (ec == asio::error::operation_aborted) return;  // the context is ending
    onSweepTimer(ec);
  });
  discountWork(timerEx);
}

void IdlePool::onSweepTimer(const boost::system::error_code&) {
  Sweep();
  std::lock_guard lock(mu_);
  sweepArmed_ = false;
  if (!shutDown_ && idleTotal_ > 0) armSweepLocked(sweepTimer_->get_executor());
}

void IdlePool::Sweep() {
  std::lock_guard lock(mu_);
  ++sweeps_;
  readCeilingLocked();
  for (auto& [owner, byDest] : idle_) {
    for (auto& [dest, d] : byDest) sweepLocked(d);
  }
}

void IdlePool::sweepLocked(Dest& d) {
  std::size_t recent = d.peak;
  for (std::size_t p : d.pastPeaks) recent = std::max(recent, p);
  d.pastPeaks[d.pastNext] = d.peak;
  d.pastNext = (d.pastNext + 1) % kPeakSweeps;
  d.peak = d.inFlight;

  std::erase_if(d.idle, [this](const PooledConnPtr& c) {
    if (IdleConnUsable(*c)) return false;
    closeQuietly(c->sock);
    --idleTotal_;
    return true;
  });
  // The longest idle come first: the surplus is closed from the front, as
  // far as it idled long enough.
  const std::size_t need = recent > d.inFlight ? recent - d.inFlight : 0;
  std::size_t close = 0;
  while (need + close < d.idle.size() && sweeps_ - d.idle[close]->idleSince > kSurplusSweeps) ++close;
  for (std::size_t i = 0; i < close; ++i) closeQuietly(d.idle[i]->sock);
  d.idle.erase(d.idle.begin(), d.idle.begin() + static_cast<std::ptrdiff_t>(close));
  idleTotal_ -= close;
}

std::size_t IdlePool::IdleCount(std::uint64_t owner, std::uint64_t dest) {
  std::lock_guard lock(mu_);
  auto o = idle_.find(owner);
  if (o == idle_.end()) return 0;
  auto a = o->second.find(dest);
  return a == o->second.end() ? 0 : a->second.idle.size();
}

void IdlePool::CloseIdle(std::uint64_t owner) {
  std::lock_guard lock(mu_);
  auto o = idle_.find(owner);
  if (o == idle_.end()) return;
  for (auto& [addr, d] : o->second) {
    for (auto& c : d.idle) closeQuietly(c->sock);
    idleTotal_ -= d.idle.size();
    d.idle.clear();
  }
}

void IdlePool::shutdown() {
  std::lock_guard lock(mu_);
  shutDown_ = true;
  for (auto& [owner, byDest] : idle_) {
    for (auto& [dest, d] : byDest) {
      for (auto& c : d.idle) closeQuietly(c->sock);
      d.idle.clear();
    }
  }
  idleTotal_ = 0;
  // The timer goes now, while the timer service still exists.
  sweepTimer_.reset();
}

}  // namespace velmo::net
