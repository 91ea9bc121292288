/*
 * Publishes each change as a fresh immutable map and then raises a version number, by which
 * readers notice it. A thread keeps the last snapshot it read, tagged with cache id and version,
 * and loads the shared pointer again when either differs. Writers take turns on the mutex, so no
 * copy loses another's change.
 */
#include "net/proxy/ProxyCache.h"

namespace velmo::net {
namespace {

// Starts at 1 because 0 marks a thread that has no snapshot yet. Ids, unlike addresses, are not
// reused by a later cache.
std::atomic<std::uint64_t> nextCacheId{1};

}  // namespace

ProxyCache::ProxyCache() : id_(nextCacheId.fetch_add(1)), map_(std::make_shared<const Map>()) {}

const ProxyCache::Map& ProxyCache::snapshot() const {
  // The snapshot this thread read last, refreshed only when an insertion has
  // published a newer one: the common lookup costs one atomic load.
  struct Local {
    std::uint64_t cache = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const Map> map;
  };
  thread_local Local local;
  // Read before the map: a change in between pairs a newer map with an older version, which costs
  // one more refresh. The other order could tag an old map as current and keep it.
  std::uint64_t v = version_.load(std::memory_order_acquire);
  if (local.cache != id_ || local.version != v || !local.map) {
    local.map = map_.load(std::memory_order_acquire);
    local.cache = id_;
    local.version = v;
  }
  // Valid until this thread's next call, which may be for another cache; Load copies the entry out
  // before that.
  return *local.map;
}

std::shared_ptr<net::ReverseProxy> ProxyCache::Load(std::string_view key) const {
  const Map& m = snapshot();
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

std::shared_ptr<net::ReverseProxy> ProxyCache::LoadOrStore(std::string_view key,
                                                           std::shared_ptr<net::ReverseProxy> p) {
  std::lock_guard lock(writeMu_);
  std::shared_ptr<const Map> cur = map_.load(std::memory_order_acquire);
  if (auto it = cur->find(key); it != cur->end()) return it->second;
  auto next = std::make_shared<Map>(*cur);
  next->emplace(std::string(key), p);
  map_.store(std::move(next), std::memory_order_release);
  version_.fetch_add(1, std::memory_order_release);
  return p;
}

void ProxyCache::Remove(std::string_view key) {
  std::lock_guard lock(writeMu_);
  std::shared_ptr<const Map> cur = map_.load(std::memory_order_acquire);
  auto it = cur->find(key);
  if (it == cur->end()) return;
  auto next = std::make_shared<Map>(*cur);
  // Looked up again because the iterator found above belongs to the old map.
  next->erase(next->find(key));
  map_.store(std::move(next), std::memory_order_release);
  version_.fetch_add(1, std::memory_order_release);
}

std::size_t ProxyCache::Size() const { return map_.load(std::memory_order_acquire)->size(); }

}  // namespace velmo::net
