#pragma once

#include <optional>

#include "net/http/Request.h"
#include "net/server/ReadBuffer.h"
#include "net/server/RequestParser.h"
#include "net/server/ServerBodyReader.h"
#include "net/server/ServerResponseWriter.h"

namespace velmo::net {

class ServerConn;

// What a connection holds only while it serves a request: the read buffer, the
// request, its parser, body reader and response writer. An idle connection has
// none. They come from a per-thread cache, so a request does not pay for their
// allocation (nor for the capacity of their strings) each time.
class ServerRequestState {
 public:
  // A state bound to conn, from the calling thread's cache when it has one.
  static ServerRequestState* Take(ServerConn& conn);
  // Gives s back to the calling thread's cache (or frees it): its buffer is
  // freed, its header fields are dropped.
  static void Release(ServerRequestState* s) noexcept;

  ServerRequestState(const ServerRequestState&) = delete;
  ServerRequestState& operator=(const ServerRequestState&) = delete;

  ReadBuffer buf;
  Request req;
  std::optional<RequestParser> parser;
  ServerBodyReader reader;
  ServerResponseWriter writer;

 private:
  explicit ServerRequestState(ServerConn& conn) : reader(conn), writer(conn, reader) {}
  ~ServerRequestState() = default;
  void attach(ServerConn& conn);
  void clear();

  friend struct ServerRequestStateCache;
};

}  // namespace velmo::net
