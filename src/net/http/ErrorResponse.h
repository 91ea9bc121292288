#pragma once

#include <string_view>

#include "base/Error.h"
#include "net/Asio.h"
#include "net/http/ResponseWriter.h"

namespace velmo::net {

// The status an error of this kind is answered with; Unknown is 500.
int HttpStatus(ErrorKind kind);

// The answer for an error: ErrorResponse with HttpStatus(err.Kind()) and the
// error's text. Every handler that answers an error as plain text goes through
// here, so a kind is answered with one status everywhere. (err by value: the
// frame keeps its own copy, whatever the caller passed.)
Task<void> ErrorAnswer(ResponseWriter& w, Error err);

// The plain-text error answer: drops any Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes
// the status and then the message followed by one line feed.
Task<void> ErrorResponse(ResponseWriter& w, std::string_view message, int status);

}  // namespace velmo::net
