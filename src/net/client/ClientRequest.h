#pragma once

#include <cstdint>
#include <string>

#include "net/Asio.h"
#include "net/http/Headers.h"
#include "net/http/BodyReader.h"

namespace velmo::net {

class Endpoint;

// A request as the Transport sends it upstream.
struct ClientRequest {
  std::string method;
  // Where it goes, worked out in advance; it must outlive the round trip.
  // When null, scheme and address say it.
  const Endpoint* endpoint = nullptr;
  std::string scheme = "http";  // "http" or "https"
  std::string address;          // host[:port] to connect to; the port defaults to 80 (https: 443)
  std::string target;           // request-target as sent: "/a%20b?x=1"
  std::string host;             // the Host header; empty: the destination's address
  // Sent as they are, apart from Host, Content-Length and Transfer-Encoding,
  // which the fields here decide.
  Headers header;
  // When set, sent in place of header (a proxy's outgoing fields, which need
  // no copy); it must outlive the round trip.
  const Headers* fieldsOf = nullptr;
  [[nodiscard]] const Headers& Fields() const { return fieldsOf != nullptr ? *fieldsOf : header; }
  // -1: unknown, the body is sent chunked; 0: no body; else exactly that many bytes.
  std::int64_t contentLength = 0;
  BodyReader* body = nullptr;  // required when contentLength != 0
};

}  // namespace velmo::net
