#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/Error.h"
#include "net/Asio.h"
#include "net/http/Headers.h"

namespace velmo::net {

// One header (or trailer) field of an upstream's answer, viewing the bytes as
// received: valid only during the sink call that gets it.
struct ResponseField {
  http::field name = http::field::unknown;  // unknown for names Beast has no constant for
  std::string_view nameString;
  std::string_view value;
  bool clean = false;  // the value holds no CR, LF or NUL (see Headers::Field::clean)
};

// The status line and header of an upstream's answer. Fields are views (see
// ResponseField): a sink copies what it keeps.
struct ResponseHead {
  int status = 0;
  std::string_view reason;
  std::span<const ResponseField> fields;  // as received, hop-by-hop ones included
  bool bodyless = false;      // nothing follows the header (HEAD, 204, 304, Content-Length: 0)
  bool lengthKnown = false;   // the body length was declared
  bool bodyBuffered = false;  // body bytes arrived with the header: Body follows at once

  // The fields as a Headers collection, for callers that need one.
  [[nodiscard]] Headers ToHeaders() const {
    Headers h;
    for (const ResponseField& f : fields) h.insert(f.name, f.nameString, f.value);
    return h;
  }
};

// Receives an upstream's answer as it arrives, for Transport::RoundTrip.
// A failure returned by any of these ends the exchange and closes the
// upstream connection.
//
// Header, Body and End are each first offered in a form that does not wait
// (TryHeader, ...): a sink that can take the call at once answers it there,
// which spares a coroutine frame per call; nullopt, with nothing done, makes
// the transport make the waiting call instead.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual std::optional<Error> TryHeader(const ResponseHead&) { return std::nullopt; }
  virtual std::optional<Error> TryBody(std::span<const std::string_view>, bool) { return std::nullopt; }
  virtual std::optional<Error> TryEnd(std::span<const ResponseField>) { return std::nullopt; }
  // The final answer's header (interim 1xx answers other than 101 are skipped).
  virtual Task<Error> Header(const ResponseHead& head) = 0;
  // Body bytes as one read from the upstream delivered them; `end` when the
  // body is complete with them.
  virtual Task<Error> Body(std::span<const std::string_view> pieces, bool end) = 0;
  // The body is complete; trailer fields of a chunked body (views, see
  // ResponseField), possibly none.
  virtual Task<Error> End(std::span<const ResponseField> trailer) = 0;
  // 101 Switching Protocols: the upstream connection is the sink's until this
  // returns, then it is closed. `buffered`: bytes the upstream already sent
  // after the header.
  virtual Task<Error> Upgrade(const ResponseHead& head, asio::ip::tcp::socket& upstream,
                              asio::const_buffer buffered) = 0;
};

}  // namespace velmo::net
