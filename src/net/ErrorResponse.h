#pragma once

#include <string_view>

#include "net/Asio.h"
#include "net/ResponseWriter.h"

namespace velmo::net {

// The plain-text error answer: drops any Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes
// the status and then the message followed by one line feed.
Task<void> ErrorResponse(ResponseWriter& w, std::string_view message, int status);

}  // namespace velmo::net
