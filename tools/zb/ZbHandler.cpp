#include "ZbHandler.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/Crypto.h"
#include "base/Json.h"

namespace net = velmo::net;
namespace asio = net::asio;
namespace beast = net::beast;
namespace http = net::http;
namespace websocket = boost::beast::websocket;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so callers here
// test the code themselves.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The value of a query parameter as a number; def when absent or malformed.
long long queryInt(std::string_view query, std::string_view name, long long def) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // A bare "n" without '=' is skipped like a different name, and the search goes on.
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    std::string_view v = pair.substr(eq + 1);
    long long out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole value must be a number: "5x", an empty value or an overflow gives def. The first
    // match decides, so "n=x&n=3" gives def too.
    if (ec == std::errc() && p == v.data() + v.size()) return out;
    return def;
  }
  return def;
}

// Suspends the coroutine rather than blocking its thread; a zero or negative interval returns at
// once.
net::Task<void> pause(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  (void)co_await t.async_wait(kAwait);
}

// "content-type" and "CONTENT-TYPE" both become "Content-Type".
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised only at the start or after a dash, so "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

net::Task<void> text(net::ResponseWriter& w, int status, std::string_view body, std::string_view type) {
  w.Header().set(http::field::content_type, type);
  w.WriteHeader(status);
  (void)co_await w.Write(body);
}

// Lets unique_ptr free the digest context on each way out of echo, including the early return on a
// read error.
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

ZbHandler::ZbHandler(const ZbSettings& settings)
    : settings_(settings), started_(std::chrono::steady_clock::now()) {}

void ZbHandler::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

net::Task<void> ZbHandler::Serve(net::ResponseWriter& w, net::Request& r) {
  if (settings_.logRequests) std::fprintf(stderr, "zb: %s %s\n", r.method.c_str(), r.target.c_str());
  // Health is matched for any method; the routes below need GET, so a POST to /v1/sse ends up in
  // echo.
  if (r.path == "/v1/health") co_return co_await health(w, r);
  if (r.method == "GET" && r.path == "/v1/sse") co_return co_await sse(w, r);
  if (r.method == "GET" && r.path == "/v1/stream") co_return co_await stream(w, r);
  if (r.method == "GET" && r.path == "/v1/ws") co_return co_await websocket(w, r);
  co_return co_await echo(w, r);
}

net::Task<void> ZbHandler::health(net::ResponseWriter& w, net::Request& r) {
  std::string token;
  {
    // The token is copied so that the lock is released before any co_await: a coroutine may resume
    // on another thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mu_);
    token = token_;
  }
  auto auth = r.header[http::field::authorization];
  // Without the empty check, a bare "Bearer " would match while no token is set.
  bool authorized = !token.empty() && velmo::ConstantTimeEqual(std::string_view(auth.data(), auth.size()), "Bearer " + token);
  if (!authorized) co_return co_await text(w, 401, "{\"error\":\"unauthorized\"}", "application/json");
  // Tested after authorization, so a caller with a wrong token gets 401 even during the 503
  // period. The delay counts from the handler's construction.
  bool ready = !settings_.neverHealthy && std::chrono::steady_clock::now() - started_ >= settings_.healthyAfter;
  if (!ready) co_return co_await text(w, 503, "{\"ok\":false}", "application/json");
  co_await text(w, 200, "{\"ok\":true}", "application/json");
}

net::Task<void> ZbHandler::sse(net::ResponseWriter& w, net::Request& r) {
  long long n = queryInt(r.rawQuery, "n", 5);
  auto interval = std::chrono::milliseconds(queryInt(r.rawQuery, "interval_ms", 100));
  w.Header().set(http::field::content_type, "text/event-stream");
  w.Header().set(http::field::cache_control, "no-cache");
  w.WriteHeader(200);
  // Flushes the headers ahead of the first event; with n at zero or below, the response ends here
  // without events.
  if (co_await w.Flush()) co_return;
  for (long long i = 1; i <= n; ++i) {
    // Pauses fall only between events: n=5 at 100 ms makes four pauses, about 400 ms in all.
    if (i > 1) co_await pause(interval);
    std::string ev = "id: " + std::to_string(i) + "\ndata: {\"seq\":" + std::to_string(i) + "}\n\n";
    if (co_await w.Write(ev)) co_return;
    if (co_await w.Flush()) co_return;
  }
}

net::Task<void> ZbHandler::stream(net::ResponseWriter& w, net::Request& r) {
  long long chunks = queryInt(r.rawQuery, "chunks", 4);
  long long size = queryInt(r.rawQuery, "size", 1024);
  auto interval = std::chrono::milliseconds(queryInt(r.rawQuery, "interval_ms", 0));
  // A negative size would turn into a huge unsigned length in the cast below.
  if (size < 0) size = 0;
  w.Header().set(http::field::content_type, "application/octet-stream");
  w.WriteHeader(200);
  for (long long i = 0; i < chunks; ++i) {
    if (i > 0) co_await pause(interval);
    // Chunk i is made of the letter 'a' + i % 26, so a reader can tell chunks apart.
    std::string chunk(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
    if (co_await w.Write(chunk)) co_return;
    if (co_await w.Flush()) co_return;
  }
}

net::Task<void> ZbHandler::websocket(net::ResponseWriter& w, net::Request& r) {
  http::request<http::empty_body> req{http::verb::get, r.target, 11};
  // insert keeps repeated fields, where set would leave only the last one.
  for (const auto& f : r.header) req.insert(f.name_string(), f.value());
  // Checked before Hijack, while the 400 can still go out through w.
  if (!websocket::is_upgrade(req)) co_return co_await text(w, 400, "expected a WebSocket upgrade\n", "text/plain");
  auto hj = w.Hijack();
  if (!hj) co_return;
  // The stream only refers to the socket, so hj has to outlive ws.
  websocket::stream<asio::ip::tcp::socket&> ws(*hj->socket);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [ec] = co_await ws.async_accept(req, kAwait);
  if (ec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    // Reads one whole message; a close from the client also arrives as an error and ends the loop.
    auto [rec, n] = co_await ws.async_read(buf, kAwait);
    if (rec) break;
    // Replies in the kind received, text or binary.
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buf.data(), kAwait);
    if (wec) break;
    // Without this the next read would append to the old message and echo both.
    buf.consume(buf.size());
  }
}

net::Task<void> ZbHandler::echo(net::ResponseWriter& w, net::Request& r) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::uint64_t size = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await r.body->Read(asio::buffer(buf));
    if (!n) co_return co_await text(w, 400, "cannot read the body: " + n.error().Text() + "\n", "text/plain");
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    size += *n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);

  // Authorization is never echoed: through the gateway it carries this
  // backend's token, which the client must not learn. Only whether it was
  // the token, and a digest that tells a caller's own value.
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = token_;
  }
  std::string_view authorization = "none";
  std::string authorizationSha256;
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& f : r.header) {
    if (f.name() == http::field::authorization) {
      if (authorizationSha256.empty()) {
        const std::string_view v(f.value().data(), f.value().size());
        authorization = !token.empty() && velmo::ConstantTimeEqual(v, "Bearer " + token) ? "token" : "other";
        authorizationSha256 = velmo::Sha256Hex(v);
      }
      continue;
    }
    headers[canonicalName(f.name_string())].emplace_back(f.value());
  }

  velmo::JsonWriter j;
  j.BeginObject()
      .Key("method").String(r.method)
      .Key("path").String(r.path)
      .Key("rawQuery").String(r.rawQuery)
      .Key("target").String(r.target)
      .Key("host").String(r.host)
      .Key("headers").BeginObject();
  for (const auto& [name, values] : headers) {
    j.Key(name).BeginArray();
    for (const auto& v : values) j.String(v);
    j.EndArray();
  }
  j.EndObject()
      .Key("authorization").String(authorization)
      .Key("authorizationSha256").String(authorizationSha256)
      .Key("bodySize").Uint(size)
      .Key("bodySha256").String(velmo::HexEncode(std::string_view(reinterpret_cast<char*>(digest), len)))
      .Key("pid").Int(::getpid())
      .Key("dataDir").String(settings_.dataDir)
      .EndObject();
  co_await text(w, 200, j.Take() + "\n", "application/json");
}
