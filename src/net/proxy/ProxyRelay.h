#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/Clock.h"
#include "net/client/ResponseSink.h"
#include "net/http/RequestNotes.h"
#include "net/http/ResponseWriter.h"
#include "net/http/SessionTag.h"
#include "net/proxy/LiveExchange.h"

namespace velmo::net {

class Backend;

// Relays a backend's answer to the client through the response writer, for
// ReverseProxy: header fields added to the writer's (hop-by-hop ones left
// out), every piece of body flushed at once, trailers; a 101 answer takes
// over the client connection and joins it with the backend's in a Tunnel.
class ProxyRelay final : public ResponseSink {
 public:
  // requestedUpgrade: the protocol the client asked to switch to, or "".
  // backend (may be null): where a tunnel registers; session (may be null):
  // the login session it belongs to.
  ProxyRelay(ResponseWriter& w, std::string requestedUpgrade, const Backend* backend = nullptr,
             const SessionTag* session = nullptr);
  ~ProxyRelay() override;
  ProxyRelay(const ProxyRelay&) = delete;
  ProxyRelay& operator=(const ProxyRelay&) = delete;

  std::optional<Error> TryHeader(const ResponseHead& head) override;
  std::optional<Error> TryBody(std::span<const std::string_view> pieces, bool end) override;
  std::optional<Error> TryEnd(std::span<const ResponseField> trailer) override;
  Task<Error> Header(const ResponseHead& head) override;
  Task<Error> Body(std::span<const std::string_view> pieces, bool end) override;
  Task<Error> End(std::span<const ResponseField> trailer) override;
  Task<Error> Upgrade(const ResponseHead& head, asio::ip::tcp::socket& upstream,
                      asio::const_buffer buffered) override;

  // From now until the answer's head arrives, as notes.upstream: called just
  // before the request is sent. Without it no clock is read.
  void TimeHead(RequestNotes& notes, Clock& clock);

  // Set when a 101 answer could not be relayed before anything reached the
  // client: the proxy then answers 502 and logs it.
  [[nodiscard]] const Error& upgradeError() const { return upgradeErr_; }
  // The client connection was taken over for an upgrade.
  [[nodiscard]] bool hijacked() const { return hijacked_; }

 private:
  // The header's fields and status to the writer.
  void takeHeader(const ResponseHead& head);
  void noteHead() const;

  ResponseWriter& w_;
  // Whether a streamed answer is to be registered with the backend, for its
  // session's end: one of a login session, not registered yet. Tested before
  // anything else is done: most answers have no session.
  [[nodiscard]] bool streamToRegister() const;
  void registerStream(asio::any_io_executor ex);

  std::string requestedUpgrade_;
  const Backend* backend_;
  const SessionTag* session_;
  std::shared_ptr<LiveExchange> stream_;  // while a streamed answer of a session is relayed
  Error upgradeErr_;
  bool hijacked_ = false;
  bool flushed_ = false;
  RequestNotes* notes_ = nullptr;  // set by TimeHead
  Clock* clock_ = nullptr;
  MonoTime sent_{};
};

}  // namespace velmo::net
