#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/http/Request.h"
#include "net/http/StringBody.h"

namespace velmo::net {

// A Request as the server would hand it to a handler, built from a method and
// an origin-form target ("/a%2Fb?x=1"), for tests. Owns its body; movable.
// Host defaults to "example.com" and the peer to "192.0.2.1:1234". A body sets
// Content-Length unless the header says "Transfer-Encoding: chunked".
// A malformed escape in the target aborts: it is a bug in the test.
class TestRequest {
 public:
  using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  TestRequest(std::string_view method, std::string_view target, Fields header = {}, std::string body = {});

  Request& get() { return req_; }
  operator Request&() { return req_; }  // NOLINT: lets tests pass it where a Request& is wanted
  Request* operator->() { return &req_; }
  Request& operator*() { return req_; }

 private:
  std::unique_ptr<StringBody> body_;
  Request req_;
};

}  // namespace velmo::net
