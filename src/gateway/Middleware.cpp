#include "gateway/Middleware.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "base/Duration.h"
#include "base/Json.h"
#include "base/Logger.h"
#include "base/Strings.h"
#include "base/Time.h"
#include "gateway/CountingBody.h"
#include "gateway/StatusRecorder.h"
#include "net/http/ErrorResponse.h"

namespace velmo::gateway {
namespace {

const Error errMisdirected = Error::New(ErrorKind::Misdirected, "421 Misdirected Request");

constexpr std::string_view kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr std::string_view kAllowHeaders = "Authorization, Content-Type";

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Transparent hashing so a request's origin is looked up without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The host of a Host value without its port: "[::1]:7700" gives "[::1]",
// "Example.com:80" "Example.com". A view: this runs on every request.
std::string_view withoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));  // a name or an IPv4 address has no ":" of its own
}

// The answer to a preflight: the CORS fields are set already.
net::Task<void> noContent(net::ResponseWriter& w) {
  w.WriteHeader(204);
  co_return;
}

net::Task<void> serveCounted(RequestStats& stats, RouteClass c, net::Handler& next, net::ResponseWriter& w,
                             net::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  StatusRecorder rec(w);
  co_await next.Serve(rec, r);
  stats.Record(c, rec.status(), std::chrono::steady_clock::now() - start);
}

// RFC 3339 in UTC with microseconds, always six digits: the records sort by
// time as text.
std::string recordTime(WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::string out = FormatRFC3339(secs, false);
  out.insert(out.size() - 1, fmt::format(".{:06}", micros));  // before the "Z"
  return out;
}

// Text from the request as the JSON record carries it: JSON leaves DEL and
// the C1 controls as they are, which a terminal showing the log would act
// on; they are escaped too, as in the text line.
std::string recordString(std::string_view s) {
  std::string quoted = JsonQuote(s);  // valid UTF-8: a C2 byte before 80..9F is a C1 control
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    const auto next = i + 1 < quoted.size() ? static_cast<unsigned char>(quoted[i + 1]) : 0;
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += quoted[i];
    }
  }
  return out;
}

std::int64_t micros(Duration d) { return std::chrono::round<std::chrono::microseconds>(d).count(); }

// The record of one request. The layers below see a body that counts what
// they read and the notes they fill; both are this frame's, so the request is
// pointed back before the frame ends.
net::Task<void> serveRecorded(net::Handler& next, Clock& clock, net::ResponseWriter& w, net::Request& r) {
  const WallTime at = clock.WallNow();
  const MonoTime start = clock.Now();
  StatusRecorder rec(w);
  CountingBody body(*r.body);
  net::RequestNotes notes;
  // As the client sent them, before any mount strips the path.
  const std::string method = r.method;
  const std::string path = r.path;
  net::BodyReader* const received = r.body;
  r.body = &body;
  r.notes = &notes;
  co_await next.Serve(rec, r);
  r.body = received;
  r.notes = nullptr;
  const Duration took = clock.Now() - start;

  JsonWriter j;
  j.BeginObject();
  j.Key("time").String(recordTime(at));
  j.Key("method").Raw(recordString(method));
  j.Key("path").Raw(recordString(path));
  j.Key("status").Int(rec.status());
  j.Key("bytes_in").Uint(body.bytes());
  j.Key("bytes_out").Uint(method == "HEAD" ? 0 : rec.bytes());  // the server sends no body for HEAD
  j.Key("duration_us").Int(micros(took));
  j.Key("upstream_us");
  if (notes.upstream) {
    j.Int(micros(*notes.upstream));
  } else {
    j.Null();
  }
  j.Key("uid");
  if (!notes.uid.empty()) {
    j.Raw(recordString(notes.uid));  // the header mode's uid is the client's text
  } else {
    j.Null();
  }
  j.Key("client").String(r.remoteAddr);
  j.EndObject();
  logger::Record(j.str());
}

}  // namespace

// The wrappers that only set fields are plain functions handing back the next
// handler's coroutine: a layer of their own would cost a coroutine frame per request.

net::HandlerPtr withSecurityHeaders(net::HandlerPtr next) {
  return net::HandlerFunc([next = std::move(next)](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
    net::Headers& h = w.Header();
    // Names without a field constant: no lookup needed.
    h.set(net::http::field::unknown, "X-Content-Type-Options", "nosniff");
    h.set(net::http::field::unknown, "Referrer-Policy", "no-referrer");
    return next->Serve(w, r);
  });
}

net::HandlerPtr withAccessLog(net::HandlerPtr next) {
  return net::HandlerFunc([next = std::move(next)](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
    auto start = std::chrono::steady_clock::now();
    StatusRecorder rec(w);
    // The path as the client sent it, before any mount strips it.
    std::string method = r.method;
    std::string path = r.path;
    co_await next->Serve(rec, r);
    auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    logger::Printf("{} {} {} {}", LogSafe(method), LogSafe(path), rec.status(), FormatLogDuration(elapsed));
  });
}

net::HandlerPtr withJsonAccessLog(net::HandlerPtr next, Clock& clock) {
  return net::HandlerFunc([next = std::move(next), &clock](net::ResponseWriter& w, net::Request& r) {
    return serveRecorded(*next, clock, w, r);
  });
}

net::HandlerPtr withRequestStats(std::shared_ptr<RequestStats> stats, RouteClass c, net::HandlerPtr next) {
  return net::HandlerFunc([stats = std::move(stats), c, next = std::move(next)](
                              net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
    return serveCounted(*stats, c, *next, w, r);
  });
}

net::HandlerPtr withAllowedHosts(net::HandlerPtr next, const std::vector<std::string>& hosts) {
  auto allowed = std::make_shared<std::vector<std::string>>();
  for (const std::string& h : hosts) {
    std::string_view host = withoutPort(h);
    if (!host.empty()) allowed->emplace_back(host);
  }
  return net::HandlerFunc(
      [next = std::move(next), allowed](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
        const std::string_view host = withoutPort(r.host);
        for (const std::string& a : *allowed) {
          if (a.size() == host.size() && net::beast::iequals(a, host)) return next->Serve(w, r);
        }
        return net::ErrorAnswer(w, errMisdirected);
      });
}

net::HandlerPtr withCORS(net::HandlerPtr next) {
  return net::HandlerFunc([next = std::move(next)](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
    net::Headers& h = w.Header();
    h.set(net::http::field::access_control_allow_origin, "*");
    h.set(net::http::field::access_control_allow_methods, kAllowMethods);
    h.set(net::http::field::access_control_allow_headers, kAllowHeaders);
    if (r.method == "OPTIONS") return noContent(w);
    return next->Serve(w, r);
  });
}

net::HandlerPtr withCORSOrigins(net::HandlerPtr next, const std::vector<std::string>& origins) {
  auto allowed = std::make_shared<std::unordered_set<std::string, StringHash, std::equal_to<>>>();
  for (const auto& o : origins) allowed->emplace(trimTrailingSlashes(o));
  return net::HandlerFunc(
      [next = std::move(next), allowed](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
        auto it = r.header.find(net::http::field::origin);
        if (it != r.header.end()) {
          std::string_view origin = it->value();
          if (!origin.empty() && allowed->find(trimTrailingSlashes(origin)) != allowed->end()) {
            net::Headers& h = w.Header();
            h.set(net::http::field::access_control_allow_origin, origin);
            h.set(net::http::field::access_control_allow_credentials, "true");
            h.set(net::http::field::vary, "Origin");
            h.set(net::http::field::access_control_allow_methods, kAllowMethods);
            h.set(net::http::field::access_control_allow_headers, kAllowHeaders);
          }
        }
        if (r.method == "OPTIONS") return noContent(w);
        return next->Serve(w, r);
      });
}

}  // namespace velmo::gateway
