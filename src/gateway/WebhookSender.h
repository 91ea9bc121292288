#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/Clock.h"
#include "base/Counter.h"
#include "net/client/CurlMultiSender.h"

namespace velmo::gateway {

// Posts lifecycle events to the webhook URL, signed when there is a secret.
// Send stamps, encodes and signs an event and hands it to a sender thread of
// its own; it never waits for the network. Each event gets one attempt within
// the delivery limit; failures are logged, never retried.
class WebhookSender {
 public:
  static constexpr std::chrono::milliseconds kDeliveryLimit{5000};

  // The secret's bytes are the HMAC key; empty: events go unsigned. limit and
  // clock are seams for tests.
  WebhookSender(std::string url, std::string secret, std::chrono::milliseconds limit = kDeliveryLimit,
                Clock& clock = SystemClock());

  // Adds "ts" (now, UTC, whole seconds) to the event's members and posts it.
  void Send(std::map<std::string, std::string> event);

  // The request Send posts for an event that already carries its "ts".
  [[nodiscard]] net::CurlMultiSender::Request Build(const std::map<std::string, std::string>& event) const {
    return Build(url_, secret_, event);
  }
  // The same for a receiver's url and secret, without a sender (and its thread).
  [[nodiscard]] static net::CurlMultiSender::Request Build(const std::string& url, const std::string& secret,
                                                           const std::map<std::string, std::string>& event);

  // Deliveries so far: answered (any status), and failed (not sent, or no answer in time).
  [[nodiscard]] std::uint64_t Delivered() const { return delivered_.Value(); }
  [[nodiscard]] std::uint64_t Failed() const { return failed_.Value(); }

 private:
  const std::string url_;
  const std::string secret_;
  Clock& clock_;
  Counter delivered_;
  Counter failed_;
  // Last: its thread, which counts outcomes, ends before the counters go.
  net::CurlMultiSender sender_;
};

}  // namespace velmo::gateway
