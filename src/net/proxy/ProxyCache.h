#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/proxy/ReverseProxy.h"

namespace velmo::net {

// A concurrent map from key to reverse proxy whose entries are never replaced.
// Lookups take no lock and never wait for a change: they read an immutable
// snapshot of the map (kept per thread until a change publishes a new one);
// insertions and removals copy the map under a writers' mutex. Changes are
// rare (a backend start or stop), lookups are per request.
class ProxyCache {
 public:
  ProxyCache();
  ProxyCache(const ProxyCache&) = delete;
  ProxyCache& operator=(const ProxyCache&) = delete;

  // The entry for key, or null.
  [[nodiscard]] std::shared_ptr<net::ReverseProxy> Load(std::string_view key) const;
  // Stores p under key unless an entry is there already; returns the stored entry.
  std::shared_ptr<net::ReverseProxy> LoadOrStore(std::string_view key, std::shared_ptr<net::ReverseProxy> p);
  // Removes the entry for key, if any.
  void Remove(std::string_view key);
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<net::ReverseProxy>, Hash, std::equal_to<>>;

  [[nodiscard]] const Map& snapshot() const;

  const std::uint64_t id_;
  std::mutex writeMu_;
  std::atomic<std::shared_ptr<const Map>> map_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace velmo::net
