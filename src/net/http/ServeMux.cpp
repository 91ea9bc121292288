#include "net/http/ServeMux.h"

#include <algorithm>

#include "net/http/ErrorResponse.h"
#include "net/http/Redirect.h"
#include "net/url/Url.h"

namespace velmo::net {
namespace {

// Whether CleanPath would leave path as it is; checked without allocating so
// the common request costs no copy.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    bool last = end == path.size();
    if (seg.empty() && !last) return false;  // "//"
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string withQuery(std::string location, const Request& r) {
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
  return location;
}

// Owns the location while the answer is written.
Task<void> movedTo(ResponseWriter& w, const Request& r, std::string location) {
  co_await Redirect(w, r, location, 301);
}

}  // namespace

Error ServeMux::Handle(std::string pattern, HandlerPtr h) {
  if (!h) return Error::New("net: nil handler for pattern \"" + pattern + "\"");
  if (pattern.empty() || pattern.front() != '/') return Error::New("net: invalid pattern \"" + pattern + "\"");
  // A pattern no clean path can reach would be dead: refuse it.
  if (CleanPath(pattern) != pattern) return Error::New("net: pattern \"" + pattern + "\" is not a clean path");
  if (pattern.back() == '/') {
    auto taken = std::find_if(subtrees_.begin(), subtrees_.end(), [&](const auto& e) { return e.first == pattern; });
    if (taken != subtrees_.end()) return Error::New("net: pattern \"" + pattern + "\" is registered twice");
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const auto& e) { return e.first.size() < pattern.size(); });
    subtrees_.emplace(pos, std::move(pattern), std::move(h));
    return Error();
  }
  if (exact_.contains(pattern)) return Error::New("net: pattern \"" + pattern + "\" is registered twice");
  exact_.emplace(std::move(pattern), std::move(h));
  return Error();
}

bool ServeMux::redirectsToSubtree(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  for (const auto& [pattern, h] : subtrees_) {
    if (pattern.size() < path.size() + 1) break;  // longest first: none further can be path + "/"
    if (pattern.size() == path.size() + 1 && pattern.starts_with(path)) return true;
  }
  return false;
}

Handler* ServeMux::Match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return it->second.get();
  if (redirectsToSubtree(path)) return nullptr;
  for (const auto& [pattern, h] : subtrees_)
    if (path.starts_with(pattern)) return h.get();
  return nullptr;
}

// Not a coroutine: the usual request goes straight on to its handler's
// coroutine, without a frame of the route table's own.
Task<void> ServeMux::Serve(ResponseWriter& w, Request& r) {
  // CONNECT names an authority, not a path: nothing to clean.
  if (r.method != "CONNECT") {
    if (r.target == "*") return ErrorResponse(w, "400 Bad Request", 400);  // "OPTIONS *" asks about the server
    if (!isClean(r.path)) {
      // Keep the client's escaping (an escaped "/" stays escaped) when the
      // cleaned raw path still decodes to the cleaned path.
      std::string cleaned = CleanPath(r.path);
      std::string location = EscapedPath(cleaned, r.rawPath.empty() ? std::string() : CleanPath(r.rawPath));
      return movedTo(w, r, withQuery(std::move(location), r));
    }
  }
  if (auto it = exact_.find(std::string_view(r.path)); it != exact_.end()) return it->second->Serve(w, r);
  if (redirectsToSubtree(r.path)) {
    std::string location = EscapedPath(r.path + "/", r.rawPath.empty() ? std::string() : r.rawPath + "/");
    return movedTo(w, r, withQuery(std::move(location), r));
  }
  for (const auto& [pattern, h] : subtrees_)
    if (std::string_view(r.path).starts_with(pattern)) return h->Serve(w, r);
  return ErrorResponse(w, "404 page not found", 404);
}

}  // namespace velmo::net
