#pragma once

#include "net/http/SessionTag.h"

namespace velmo::net {

class Tunnel;

// Something a client keeps open with an upstream beyond one quick answer (a
// tunnel; an exchange relayed by another process), as the upstream's
// ExchangeSet holds it: what it belongs to, and how to end it.
class LiveExchange {
 public:
  virtual ~LiveExchange() = default;
  [[nodiscard]] virtual const SessionTag& session() const = 0;
  // Ends it soon, from any thread; nothing once it has ended.
  virtual void Close() = 0;
  // The tunnel this is, when it is one this process relays.
  virtual Tunnel* AsTunnel() { return nullptr; }
  // A streamed answer (an event stream, say), not a tunnel: not counted as one.
  [[nodiscard]] virtual bool IsStream() const { return false; }
};

}  // namespace velmo::net
