#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "net/proxy/Backend.h"
#include "net/proxy/LiveExchange.h"

namespace velmo {

// A TLS tunnel that the gateway before this one still relays (its TLS state
// cannot move), as this process's Backend knows it: registered in its
// exchanges and counted as its use while it lasts, so that the backend is not
// reaped under it, and ended through close (which asks the other process).
class RelayedTunnel final : public net::LiveExchange {
 public:
  // Begins a use of backend until destroyed. close: asks the other process
  // to end it; called at most once, from any thread.
  RelayedTunnel(std::shared_ptr<const net::Backend> backend, net::SessionTag session, std::function<void()> close)
      : backend_(std::move(backend)), use_(backend_->use()), session_(std::move(session)), close_(std::move(close)) {}

  [[nodiscard]] const net::SessionTag& session() const override { return session_; }
  void Close() override {
    if (!asked_.exchange(true)) close_();
  }
  [[nodiscard]] const net::Backend& backend() const { return *backend_; }

 private:
  std::shared_ptr<const net::Backend> backend_;
  net::UseMeter::Scope use_;
  net::SessionTag session_;
  std::function<void()> close_;
  std::atomic<bool> asked_{false};
};

}  // namespace velmo
