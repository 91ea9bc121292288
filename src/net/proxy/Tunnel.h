#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "net/Asio.h"
#include "net/http/ClientStream.h"
#include "net/proxy/DetachedTunnel.h"
#include "net/proxy/LiveExchange.h"

namespace velmo::net {

class Backend;

// An upgraded exchange (a WebSocket, say): the client's connection and the
// backend's joined, bytes copied each way as they come, one buffer per
// direction, so a slow reader holds the other side back instead of making
// the gateway buffer. Both connections get TCP keep-alive, so a peer that
// vanished without a word is noticed (after about two minutes of silence).
//
// While it runs it is registered with its Backend: the backend is in use,
// and what ends the tunnel's authority reaches it there: the backend's stop
// (CloseAll), its session's end (CloseSession, and its expiry, a timer of its
// own), or a successor taking the connections over (Detach).
class Tunnel final : public LiveExchange, public std::enable_shared_from_this<Tunnel> {
 public:
  // Keep-alive: the first probe after this much silence, then every
  // interval, the peer given up after that many unanswered; bytes sent and
  // not acknowledged for the user timeout give it up too.
  static constexpr int kKeepIdleSeconds = 60;
  static constexpr int kKeepIntervalSeconds = 10;
  static constexpr int kKeepCount = 6;
  static constexpr int kUserTimeoutMs = 120'000;

  // Both connections live on one executor (the client connection's) and
  // outlive Run. clock: for the session's expiry.
  Tunnel(ClientStream& client, asio::ip::tcp::socket& upstream, SessionTag session, Clock& clock);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Relays until either side ends (then both are shut), Close, the session's
  // expiry or a Detach. toUpstream and toClient go first: bytes that arrived
  // before the join. Registered with backend (when given) meanwhile.
  static Task<void> Run(std::shared_ptr<Tunnel> self, const Backend* backend, std::string toUpstream,
                        std::string toClient);

  // A tunnel handed over by an earlier process, carried on here on ex: the
  // left-over bytes first, then relaying as before, counted as backend's use.
  static void Resume(asio::any_io_executor ex, DetachedTunnel d, std::shared_ptr<const Backend> backend,
                     Clock& clock);

  [[nodiscard]] const SessionTag& session() const override { return session_; }
  void Close() override;
  Tunnel* AsTunnel() override { return this; }
  // Whether the client connection speaks TLS (such a tunnel cannot move).
  [[nodiscard]] bool tls() const { return tls_; }

  // Any thread: stops relaying without closing anything and, on the tunnel's
  // executor, hands `take` its connections and left-over bytes. False, and
  // `take` never called, for a TLS tunnel or one asked already; otherwise
  // `take` is called exactly once, with an invalid client when the tunnel
  // ended before it could stop.
  bool Detach(std::function<void(DetachedTunnel)> take);

 private:
  struct Direction;
  Task<void> pump(bool fromClient, Direction& d);
  void closeNow();
  void armExpiry();

  ClientStream& client_;
  asio::ip::tcp::socket& upstream_;
  asio::any_io_executor ex_;
  SessionTag session_;
  Clock& clock_;
  asio::steady_timer expiry_;
  asio::steady_timer joined_;  // cancelled when both directions have ended
  int pumping_ = 0;            // directions still relaying
  const bool tls_;
  bool ending_ = false;     // on ex_: shut both sides
  bool detaching_ = false;  // on ex_: stop and hand over
  bool finished_ = false;   // on ex_: Run has ended
  std::atomic<bool> detachAsked_{false};
  std::function<void(DetachedTunnel)> take_;
  std::unique_ptr<Direction> up_, down_;  // client to backend, backend to client
};

}  // namespace velmo::net
