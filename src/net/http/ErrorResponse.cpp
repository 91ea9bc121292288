/*
 * Turns errors into plain-text HTTP answers: ErrorAnswer takes status and text from the error and
 * passes them to ErrorResponse, which sets the header fields before sending status and body.
 */
#include "net/http/ErrorResponse.h"

#include <string>

namespace velmo::net {

int HttpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unknown: return 500;
    case ErrorKind::BadRequest: return 400;
    case ErrorKind::Unauthenticated: return 401;
    case ErrorKind::MethodNotAllowed: return 405;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::TooLarge: return 413;
    case ErrorKind::ExpectationFailed: return 417;
    case ErrorKind::Misdirected: return 421;
    case ErrorKind::LimitReached: return 429;
    case ErrorKind::HeaderTooLarge: return 431;
    case ErrorKind::NotImplemented: return 501;
    case ErrorKind::BadUpstream: return 502;
    case ErrorKind::Unavailable: return 503;
  }
  // Reached only by a value that no case names, which is then answered like Unknown.
  return 500;
}

Task<void> ErrorAnswer(ResponseWriter& w, Error err) {
  // Held in this coroutine's frame because ErrorResponse takes only a view, which must stay valid
  // across its suspensions.
  const std::string text = err.Text();
  co_await ErrorResponse(w, text, HttpStatus(err.Kind()));
}

Task<void> ErrorResponse(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length the handler set for its intended body would not match the message written below.
  h.erase(http::field::content_length);
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  // The extra byte is for the line feed, so an empty message still gives a one-byte body.
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  (void)co_await w.Write(body);  // a client that went away is not our concern here
}

}  // namespace velmo::net
