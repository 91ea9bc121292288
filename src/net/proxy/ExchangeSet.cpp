#include "net/proxy/ExchangeSet.h"

#include <algorithm>

namespace velmo::net {

void ExchangeSet::Add(const std::shared_ptr<LiveExchange>& x) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      live_.push_back(x);
      return;
    }
  }
  x->Close();
}

void ExchangeSet::Remove(const LiveExchange* x) {
  std::lock_guard lock(mu_);
  std::erase_if(live_, [&](const std::weak_ptr<LiveExchange>& w) {
    auto p = w.lock();
    return !p || p.get() == x;
  });
}

std::size_t ExchangeSet::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(live_.begin(), live_.end(), [](const std::weak_ptr<LiveExchange>& w) {
    auto p = w.lock();
    return p && !p->IsStream();
  }));
}

std::size_t ExchangeSet::CloseSession(std::string_view id) {
  if (id.empty()) return 0;
  std::vector<std::shared_ptr<LiveExchange>> hit;
  for (auto& x : Snapshot())
    if (x->session().id == id) hit.push_back(std::move(x));
  // Outside the lock: a Close may end the exchange, which removes itself.
  for (auto& x : hit) x->Close();
  return hit.size();
}

void ExchangeSet::CloseAll() {
  std::vector<std::shared_ptr<LiveExchange>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : live_)
      if (auto p = w.lock()) all.push_back(std::move(p));
  }
  for (auto& x : all) x->Close();
}

std::vector<std::shared_ptr<LiveExchange>> ExchangeSet::Snapshot() const {
  std::vector<std::shared_ptr<LiveExchange>> out;
  std::lock_guard lock(mu_);
  for (const auto& w : live_)
    if (auto p = w.lock()) out.push_back(std::move(p));
  return out;
}

}  // namespace velmo::net
