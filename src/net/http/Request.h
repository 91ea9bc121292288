#pragma once

#include <cstdint>
#include <string>

#include "net/Asio.h"
#include "net/http/Headers.h"
#include "net/http/BodyReader.h"
#include "net/http/RequestNotes.h"
#include "net/http/SessionTag.h"

namespace velmo::net {

// An incoming HTTP request as handlers see it. Copies share the body reader;
// middleware that rewrites the path hands on a copy and leaves the original alone.
struct Request {
  std::string method;   // "GET", exactly as sent
  std::string target;   // request-target as received: "/a%2Fb?x=1"
  std::string path;     // decoded path: "/a/b"
  std::string rawPath;  // the escaped path as sent, only when it differs from the standard escaping of `path`
  std::string rawQuery; // query without "?", as sent
  unsigned version = 11;  // 10 or 11
  Headers header;
  // Declared body length: -1 when unknown (chunked), 0 when there is no body.
  std::int64_t contentLength = 0;
  bool chunked = false;     // Transfer-Encoding: chunked
  std::string host;         // the Host header
  std::string remoteAddr;   // peer address, "ip:port" or "[ip6]:port"; "unix" for a Unix socket peer
  bool tls = false;         // arrived over TLS (the listener speaks HTTPS)
  BodyReader* body = nullptr;  // never null while a handler runs; reads 0 when there is no body
  // Set by the server when the client went away while the handler ran; the
  // handler's coroutine is then cancelled (terminal). Null outside a server.
  const bool* clientGone = nullptr;
  // The login session the caller came with, set by the handler that knew it
  // (null: none); what the request keeps open (a tunnel) ends with it.
  const SessionTag* session = nullptr;
  // Where the layers below note what the access log reports (null: nobody asks).
  RequestNotes* notes = nullptr;

  // Whether the request carries a body at all (declared length above 0, or chunked).
  [[nodiscard]] bool HasBody() const { return chunked || contentLength > 0; }
  // Whether the client went away while the handler ran: nobody reads the answer.
  [[nodiscard]] bool ClientGone() const { return clientGone != nullptr && *clientGone; }
  // The escaped path: rawPath when set, else the standard escaping of path.
  [[nodiscard]] std::string EscapedPath() const;
};

}  // namespace velmo::net
