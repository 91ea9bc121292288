#pragma once

#include <chrono>

#include "net/Asio.h"
#include "net/http/Handler.h"
#include "net/server/ClientWatchList.h"
#include "net/server/ReadDeadlines.h"
#include "net/server/ServerConfig.h"

namespace velmo::net {

class ServerConnSet;

// What the connections of one I/O context share: the server's settings, its
// handler and connection set, and the context's own watch list and read time
// limits. A connection keeps one reference to it instead of one to each; the
// settings and the handler are copies of the server's, so that reaching them
// takes no more steps than through a reference of the connection's own.
struct ConnContext {
  ConnContext(asio::io_context& ctx, const ServerConfig& c, const HandlerPtr& h, ServerConnSet& s)
      : cfg(c), handler(h), conns(s), watchList(ctx, c.clientWatchDelay), deadlines(ctx) {}
  ConnContext(const ConnContext&) = delete;
  ConnContext& operator=(const ConnContext&) = delete;

  const ServerConfig cfg;
  const HandlerPtr handler;
  ServerConnSet& conns;
  ClientWatchList watchList;
  ReadDeadlines deadlines;
};

}  // namespace velmo::net
