/*
 * Builds the request in one pass: the target is split into query and path, the header is copied,
 * and host, chunked and contentLength are then derived from that header and the body.
 */
#include "support/TestRequest.h"

#include <boost/beast/core/string.hpp>

#include <cstdio>
#include <cstdlib>

#include "net/url/Url.h"

namespace velmo::net {

TestRequest::TestRequest(std::string_view method, std::string_view target, Fields header, std::string body) {
  req_.method = std::string(method);
  req_.target = std::string(target);
  std::string_view pathPart = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    // "/a%2Fb?x=1" gives pathPart "/a%2Fb" and rawQuery "x=1".
    pathPart = target.substr(0, q);
    req_.rawQuery = std::string(target.substr(q + 1));
  }
  auto split = ParseEscapedPath(pathPart);
  if (!split) {
    std::fprintf(stderr, "TestRequest: bad target %.*s: %s\n", static_cast<int>(target.size()), target.data(),
                 split.error().Text().c_str());
    std::abort();
  }
  req_.path = std::move(split->path);
  req_.rawPath = std::move(split->rawPath);

  for (const auto& [name, value] : header) req_.header.insert(name, value);
  if (auto it = req_.header.find(http::field::host); it != req_.header.end()) {
    req_.host = std::string(it->value());
  } else {
    req_.host = "example.com";
    req_.header.set(http::field::host, req_.host);
  }
  req_.remoteAddr = "192.0.2.1:1234";

  auto te = req_.header.find(http::field::transfer_encoding);
  req_.chunked = te != req_.header.end() && beast::iequals(te->value(), "chunked");
  if (req_.chunked) {
    req_.contentLength = -1;
  } else {
    req_.contentLength = static_cast<std::int64_t>(body.size());
    // A Content-Length passed by the caller stays as given, while contentLength follows the real
    // body size.
    if (!body.empty() && req_.header.find(http::field::content_length) == req_.header.end())
      req_.header.set(http::field::content_length, std::to_string(body.size()));
  }
  // Moves body away, so its size has to be read before this.
  body_ = std::make_unique<StringBody>(std::move(body));
  // The StringBody lives on the heap, so this pointer stays valid when the TestRequest is moved.
  req_.body = body_.get();
}

}  // namespace velmo::net
