#include "net/ErrorResponse.h"

#include <string>

namespace velmo::net {

Task<void> ErrorResponse(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  h.erase(http::field::content_length);
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  (void)co_await w.Write(body);  // a client that went away is not our concern here
}

}  // namespace velmo::net
