#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/proxy/LiveExchange.h"

namespace velmo::net {

// The live exchanges of one upstream (its Backend's), so that "how many
// tunnels are open", "end this session's", "end them all, the upstream is
// gone" and "hand them to the next process" are loops over them. Opened and
// ended a few times a second at most: a mutex and a vector do. Any thread.
class ExchangeSet {
 public:
  ExchangeSet() = default;
  ExchangeSet(const ExchangeSet&) = delete;
  ExchangeSet& operator=(const ExchangeSet&) = delete;

  // Registers x (held weakly) until Remove. Once CloseAll has run, x is
  // closed at once instead: nothing outlives a retired upstream.
  void Add(const std::shared_ptr<LiveExchange>& x);
  void Remove(const LiveExchange* x);
  // The tunnels among them (streams are not counted).
  [[nodiscard]] std::size_t Count() const;
  // Closes those whose session has this id (a non-empty one).
  std::size_t CloseSession(std::string_view id);
  // Closes every one, now and to come.
  void CloseAll();
  // Those registered now.
  [[nodiscard]] std::vector<std::shared_ptr<LiveExchange>> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<LiveExchange>> live_;
  bool closed_ = false;
};

}  // namespace velmo::net
