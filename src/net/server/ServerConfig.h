#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace velmo::net {

class TlsServerContext;

// Settings of the HTTP/1.1 server. A time limit of zero (or less) means none.
struct ServerConfig {
  // "host:port"; an empty host listens on all interfaces, port 0 picks a free
  // port. "unix:PATH": a Unix stream socket at PATH (see UnixListen).
  std::string addr;
  // The socket file of a "unix:" address: its permission bits, and its group
  // (-1: the process's own).
  mode_t socketMode = 0660;
  gid_t socketGroup = static_cast<gid_t>(-1);
  // A listening TCP or Unix socket to serve instead of binding addr (handed
  // over by the gateway before this one, or by systemd); the server takes it
  // over. -1: none.
  int listenFd = -1;
  // With listenFd a Unix socket: whether its file is this server's to remove
  // at Shutdown (one a predecessor made), not systemd's.
  bool ownsSocketFile = false;
  // Time to read a request's header, counted from its first byte (from the accept
  // for a connection's first request). Zero: readTimeout applies.
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(10);
  // Time to read a whole request, body included, counted like readHeaderTimeout.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(60);
  // Time a kept-alive connection may wait for its next request. Zero: readTimeout applies.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  // How long a handler runs (with the request read in full) before the server
  // watches its client for leaving, and cancels it when it has. Watching costs a
  // system call, which short requests are spared. Zero: from the handler's start.
  std::chrono::nanoseconds clientWatchDelay = std::chrono::milliseconds(100);
  // Largest request header, request line included; a larger one is answered 431.
  std::size_t maxHeaderBytes = 1 << 20;
  // Open connections at most; zero: no cap. A connection that arrives at the
  // cap makes room by closing the connection idle the longest between two
  // requests; with none idle it is closed at once.
  std::size_t maxConns = 0;
  // Open connections from one client address at most (the same rule, among
  // that address's own connections); zero: no cap. Unix peers have no address
  // and are not counted.
  std::size_t maxConnsPerAddr = 0;
  // Bytes that the partial headers of all connections may hold together,
  // beyond each one's first read block; a header whose growth would pass it
  // is answered 431. Zero: no budget.
  std::size_t headerMemoryMax = 0;
  // I/O threads, each running an io_context of its own. Zero: one per CPU the
  // process may run on (at most 16), so a process pinned to one core does not
  // pay for threads that only take turns.
  int threads = 0;
  // Set: the listener speaks HTTPS only, with this certificate until
  // Server::SetTls replaces it. Null: plain HTTP.
  std::shared_ptr<const TlsServerContext> tls;
};

}  // namespace velmo::net
