#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/Error.h"
#include "base/UniqueFd.h"
#include "net/Asio.h"
#include "net/http/Handler.h"
#include "net/server/ServerConfig.h"
#include "net/server/ServerErrors.h"

namespace velmo::net {

// The HTTP/1.1 server: one io_context per I/O thread, each accepting from the
// one listening socket and serving what it accepted, one coroutine per
// connection running the handler for each request in turn. Plain HTTP, or HTTPS only when ServerConfig::tls is set.
class Server {
 public:
  Server(ServerConfig cfg, HandlerPtr handler);
  // Shuts down at once if still serving, and waits for Serve to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on cfg.addr. Errors carry the system's text:
  // "listen tcp 127.0.0.1:7700: bind: address already in use",
  // "listen unix /run/x.sock: exists and is not a socket".
  Error Listen();
  // A close-on-exec copy of the listening socket, for a successor process;
  // none before Listen and once Shutdown has begun.
  [[nodiscard]] UniqueFd DupListener() const;
  // The address listened on ("127.0.0.1:41234", "[::]:8080", "unix:/run/x.sock");
  // empty before Listen.
  [[nodiscard]] std::string LocalAddr() const;
  // A Unix listener's socket file is removed when Shutdown begins, if it is
  // this server's: one it made, or one ServerConfig::ownsSocketFile gave it.
  [[nodiscard]] bool OwnsSocketFile() const;
  // The socket file is someone else's now (a successor serves it): Shutdown
  // leaves it.
  void ReleaseSocketFile();
  // Runs the I/O threads until Shutdown has completed, then returns
  // ErrServerClosed. Listens first when Listen was not called.
  Error Serve();
  // Callable from any thread, more than once: stops listening, closes idle
  // kept-alive connections at once (a connection still waiting for its first
  // request is answered when it comes, with Connection: close), waits until
  // the active requests are done or `limit`
  // has passed, then drops the remaining connections and lets Serve return.
  // Returns when that is done; called from one of the server's own I/O threads
  // it only starts it. A request whose client has left is cancelled at once.
  void Shutdown(std::chrono::nanoseconds limit);
  // The same, except that connections a handler took over (tunnels) may go on
  // until takenOverLimit (when longer): only the others are dropped at limit.
  void Shutdown(std::chrono::nanoseconds limit, std::chrono::nanoseconds takenOverLimit);
  // One of the I/O contexts' executors, a different one each call in turn:
  // for work that arrives from elsewhere (a tunnel handed over by an earlier
  // process). Any thread; runs once Serve does.
  [[nodiscard]] asio::any_io_executor NextExecutor();
  // HTTPS: connections accepted from now on use ctx; open ones keep theirs.
  // From any thread. Nothing for a plain HTTP server.
  void SetTls(std::shared_ptr<const TlsServerContext> ctx);
  // The context new connections get now; null for plain HTTP.
  [[nodiscard]] std::shared_ptr<const TlsServerContext> Tls() const;
  // The connections open now, from any thread.
  [[nodiscard]] std::size_t OpenConnections() const;
  // The bytes that incomplete request headers hold of ServerConfig::headerMemoryMax now.
  [[nodiscard]] std::size_t PartialHeaderBytes() const;

 private:
  class State;
  std::unique_ptr<State> s_;
};

}  // namespace velmo::net
