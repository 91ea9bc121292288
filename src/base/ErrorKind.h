#pragma once

namespace velmo {

// What kind of failure an error is, as far as a caller must tell failures
// apart to answer them (net::HttpStatus maps a kind to its status). Unknown is
// the kind of an error nobody classified.
enum class ErrorKind {
  Unknown,
  BadRequest,          // the request itself is malformed or lacks a part
  Unauthenticated,     // no usable identity
  MethodNotAllowed,
  Conflict,            // the action does not fit the system's state
  TooLarge,            // the request body is over its limit or cannot be read
  ExpectationFailed,   // an Expect the server does not meet
  Misdirected,         // the request names a host this server does not answer for
  LimitReached,        // a quota (users, ports) is used up
  HeaderTooLarge,
  NotImplemented,      // a request feature the server does not understand
  BadUpstream,         // what stands behind the gateway failed or is unusable
  Unavailable,         // a backend is not running and cannot be started now
};

}  // namespace velmo
