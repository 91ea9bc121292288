// The route table's path cleaning. Properties: a cleaned path starts with "/",
// holds no "." or ".." segment and no "//", and cleaning it again changes
// nothing; a request reaches a handler only with a clean path; a redirect
// names a clean path (or a subtree root) that is then served without another
// cleaning redirect, keeps the query, and never leads out of the root.
#include <string>

#include "FuzzCheck.h"
#include "net/http/ServeMux.h"
#include "net/url/Url.h"
#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"

namespace {

using namespace velmo::net;
using velmo::fuzz::Show;

// Whether p holds a "." or ".." segment or an empty one before the end.
bool hasDotOrEmptySegment(std::string_view p) {
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    if (seg.empty() && end != p.size()) return true;
    start = end + 1;
  }
  return false;
}

void checkClean(std::string_view in) {
  const std::string c = CleanPath(in);
  FUZZ_CHECK(!c.empty() && c.front() == '/', "CleanPath({}) = {} is not rooted", Show(in), Show(c));
  FUZZ_CHECK(c.find("/../") == std::string::npos && !c.ends_with("/.."), "CleanPath({}) = {} climbs", Show(in),
             Show(c));
  FUZZ_CHECK(!hasDotOrEmptySegment(c), "CleanPath({}) = {} is not clean", Show(in), Show(c));
  FUZZ_CHECK(CleanPath(c) == c, "CleanPath({}) = {}, cleaned again {}", Show(in), Show(c), Show(CleanPath(c)));
}

ServeMux& mux() {
  static ServeMux* m = [] {
    auto* mux = new ServeMux;
    for (const char* pattern : {"/", "/api/", "/api/x", "/static/", "/a/b/", "/a/b/c"}) {
      const std::string name = pattern;
      auto serve = [name](ResponseWriter& w, Request&) -> Task<void> {
        w.Header().set("X-Route", name);
        w.WriteHeader(200);
        co_return;
      };
      if (velmo::Error e = mux->Handle(pattern, HandlerFunc(serve))) FUZZ_CHECK(false, "{}", e.Text());
    }
    return mux;
  }();
  return *m;
}

// A Location escapes control bytes, blanks and non-ASCII bytes.
std::string escapeCtlAndHigh(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) out += fmt::format("%{:02X}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

struct Answer {
  int status = 0;
  std::string location;
};

Answer serve(const std::string& path, const std::string& rawPath, const std::string& rawQuery) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.rawPath = rawPath;
  r.rawQuery = rawQuery;
  r.target = r.EscapedPath() + (rawQuery.empty() ? "" : "?" + rawQuery);
  r.host = "example.com";
  ResponseRecorder w;
  RunHandler(mux(), w, r);
  if (w.status() == 200)
    FUZZ_CHECK(CleanPath(path) == path, "path {} served without cleaning", Show(path));
  return {w.status(), w.header("Location")};
}

// Follows one redirect and checks where it leads.
void checkRedirect(const std::string& from, const Answer& a, const std::string& rawQuery) {
  FUZZ_CHECK(a.status == 301, "{} answered {}", Show(from), a.status);
  std::string_view loc = a.location;
  const std::size_t q = loc.find('?');
  const std::string_view locPath = loc.substr(0, q);
  const std::string_view locQuery = q == std::string_view::npos ? std::string_view() : loc.substr(q + 1);
  FUZZ_CHECK(locQuery == escapeCtlAndHigh(rawQuery), "redirect from {} to {} lost the query", Show(from), Show(a.location));
  auto split = ParseEscapedPath(locPath);
  FUZZ_CHECK(split.ok(), "redirect from {} to the malformed {}", Show(from), Show(a.location));
  FUZZ_CHECK(!split->path.empty() && split->path.front() == '/', "redirect from {} to the unrooted {}", Show(from),
             Show(a.location));
  FUZZ_CHECK(split->path.find("/../") == std::string::npos, "redirect from {} to {} climbs", Show(from),
             Show(a.location));
  const Answer next = serve(split->path, split->rawPath, rawQuery);
  if (next.status == 301) {
    // Only the subtree root may redirect once more, to add its "/".
    FUZZ_CHECK(next.location.starts_with(std::string(locPath) + "/"), "{} redirects to {}, then again to {}",
               Show(from), Show(a.location), Show(next.location));
  } else {
    FUZZ_CHECK(next.status == 200, "{} redirects to {}, which answers {}", Show(from), Show(a.location), next.status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = velmo::fuzz::Text(data, size);
  checkClean(in);

  // The path and query as the server splits an origin-form target, else the
  // bytes as a decoded path of their own.
  const std::size_t q = in.find('?');
  const std::string rawQuery(q == std::string_view::npos ? std::string_view() : in.substr(q + 1));
  std::string path, rawPath;
  if (auto split = ParseEscapedPath(in.substr(0, q)); split && !split->path.empty() && split->path.front() == '/') {
    path = std::move(split->path);
    rawPath = std::move(split->rawPath);
  } else {
    path = "/" + std::string(in.substr(0, q));
  }
  const Answer a = serve(path, rawPath, rawQuery);
  if (a.status == 301) checkRedirect(path, a, rawQuery);
  return 0;
}
