#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Error.h"
#include "base/Result.h"
#include "net/Asio.h"
#include "net/client/ClientRequest.h"
#include "net/client/Endpoint.h"
#include "net/client/ResponseSink.h"

namespace velmo::net {

class TlsClientContext;

// Where a round trip stopped.
enum class RoundTripStage {
  None,          // it completed
  Request,       // before the upstream's answer began: connecting, sending, reading its header
  ResponseBody,  // the upstream's body broke off after its header was delivered
  Sink,          // the sink failed (typically a client that went away)
};

struct RoundTripResult {
  RoundTripStage stage = RoundTripStage::None;
  Error err;
  [[nodiscard]] bool ok() const { return stage == RoundTripStage::None; }
};

// An HTTP/1.1 client transport for upstreams on plain HTTP and on HTTPS,
// shared by any number of concurrent requests. It keeps persistent connections
// per destination (an Endpoint: the request's own, else one the transport
// keeps per scheme and address) and reuses them, newest first, keeping as
// many idle as the recent peak of requests in flight to it needs. Connections belong to
// the execution context of the coroutine that made them and are only handed to
// coroutines of that context (each context has its own pool; contexts are run
// by one thread each).
//
// HTTPS: the upstream's certificate must chain to the system's trust store
// (OpenSSL's default verify paths: SSL_CERT_FILE and SSL_CERT_DIR apply) and
// be issued for the address's host (an IP address as such); DNS names go out
// as SNI. The TLS context is made once per transport, on first use. A failed
// handshake or verification is an error before the answer. A protocol switch
// (101) over TLS is not relayed: it is an error before the answer too.
//
// It adds nothing to the request (no Accept-Encoding, no User-Agent), decodes
// nothing, consults no proxy settings of the environment and has no time limits.
// Sockets are close-on-exec with TCP_NODELAY. Idle connections hold only their
// socket; one the upstream closed is noticed and replaced, and a request that
// meets a connection closed under it before any answer is sent again on a new
// one when that is safe (nothing of its body consumed, idempotent or unsent).
class Transport {
 public:
  struct Options {
    // Idle connections kept per address and execution context at most; 0:
    // as many as the load needs, within the pool's ceiling (see IdlePool).
    std::size_t maxIdlePerAddress = 0;
  };

  Transport();
  explicit Transport(Options opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends req and hands the answer to sink as it arrives. The connection goes
  // back to the pool only after a complete answer that allows keep-alive, with
  // the request body sent in full; on any failure it is closed. The request
  // body is sent while the answer is read, so an upstream may answer early.
  Task<RoundTripResult> RoundTrip(ClientRequest& req, ResponseSink& sink);

  // Idle connections to address ("host:port", as requests name it) by scheme
  // ("http", "https") in the pool of ex's context.
  [[nodiscard]] std::size_t IdleConnections(const asio::any_io_executor& ex, std::string_view address,
                                            std::string_view scheme = "http") const;
  // Idle connections to dest in the pool of ex's context.
  [[nodiscard]] std::size_t IdleConnections(const asio::any_io_executor& ex, const Endpoint& dest) const;
  // Closes the idle connections in the pool of ex's context.
  void CloseIdleConnections(const asio::any_io_executor& ex);
  // Retires dest for good (its upstream is gone): its idle connections are
  // closed in every context's pool, and a connection a request still under
  // way brings back later is closed instead of pooled. May be called from any thread.
  void Retire(Endpoint& dest);

 private:
  struct TlsState;
  Task<Result<TlsClientContext*>> tlsContext();
  // The endpoint kept for requests that name their destination by scheme and
  // address; made on first use, kept as long as the transport.
  const Endpoint& endpointFor(std::string_view scheme, std::string_view address);
  [[nodiscard]] const Endpoint* findEndpoint(std::string_view scheme, std::string_view address) const;

  Options opts_;
  std::uint64_t id_;
  std::unique_ptr<TlsState> tls_;
  mutable std::mutex endpointsMu_;
  std::unordered_map<std::string, std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace velmo::net
