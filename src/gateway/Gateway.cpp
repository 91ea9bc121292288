#include "gateway/Gateway.h"

#include <sys/stat.h>

#include "base/Json.h"
#include "base/Logger.h"
#include "gateway/Middleware.h"
#include "net/ErrorResponse.h"
#include "net/FileServer.h"
#include "net/ServeMux.h"
#include "net/StripPrefix.h"
#include "zbserver/Proxy.h"

namespace velmo::gateway {
namespace {

constexpr std::int64_t kBodyLimit = 64 << 20;  // 67108864 bytes
constexpr std::string_view kOK = R"({"ok":true})";

net::Task<void> writeOK(net::ResponseWriter& w) {
  w.Header().set(net::http::field::content_type, "application/json");
  w.WriteHeader(200);
  (void)co_await w.Write(kOK);
}

// The table is built from fixed patterns; a refused one is a programming error.
void handle(net::ServeMux& mux, const std::string& pattern, net::HandlerPtr h) {
  if (Error err = mux.Handle(pattern, std::move(h))) logger::Fatalf("route {}: {}", pattern, err.Text());
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string normalisePrefix(std::string p) {
  if (p.empty()) p = "/velmo-api";
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

Gateway::Gateway(Options opts) : opts_(std::move(opts)) {
  opts_.APIPrefix = normalisePrefix(opts_.APIPrefix);
  prefix_ = opts_.APIPrefix;
}

std::shared_ptr<Gateway> Gateway::New(Options opts) {
  return std::shared_ptr<Gateway>(new Gateway(std::move(opts)));
}

void Gateway::Shutdown() {
  std::call_once(once_, [this] { stopped_.store(true); });
}

net::HandlerPtr Gateway::Handler() {
  auto self = shared_from_this();
  auto mux = std::make_shared<net::ServeMux>();
  const std::string& P = prefix_;

  if (opts_.Resolver) {
    if (net::HandlerPtr routes = opts_.Resolver->Routes()) {
      handle(*mux, P + "/auth/", net::StripPrefix(P + "/auth", routes));
    }
  }
  handle(*mux, P + "/healthz",
              net::HandlerFunc([](net::ResponseWriter& w, net::Request&) { return writeOK(w); }));
  handle(*mux, P + "/healthz/ready", net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                return self->hReady(w, r);
              }));
  if (opts_.Resolver) {
    handle(*mux, P + "/whoami", net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                  return self->hWhoami(w, r);
                }));
  }

  net::HandlerPtr api = apiHandler();
  if (!opts_.CORSOrigins.empty()) {
    api = withCORSOrigins(api, opts_.CORSOrigins);
  } else if (opts_.CORS) {
    api = withCORS(api);
  }
  // A prefix made only of "/" collapses to "": the API then owns the whole tree.
  handle(*mux, P + "/", api);
  if (!P.empty()) handle(*mux, P, api);

  if (!P.empty() && isDirectory(opts_.StaticDir)) {
    handle(*mux, "/", net::FileServer(opts_.StaticDir));
  }

  net::HandlerPtr h = withSecurityHeaders(mux);
  if (opts_.AccessLog) h = withAccessLog(h);
  return h;
}

net::HandlerPtr Gateway::apiHandler() {
  if (opts_.FixedUpstream) {
    zbserver::Upstream up{*opts_.FixedUpstream, ""};
    // The forwarding handler keeps only its inputs; one serves every request.
    return zbserver::NewProxy(prefix_, kBodyLimit,
                              [up](const net::Request&) -> Result<zbserver::Upstream> { return up; });
  }
  return net::HandlerFunc([](net::ResponseWriter& w, net::Request&) -> net::Task<void> {
    co_await net::ErrorResponse(w, "no backend configured", 502);
  });
}

net::Task<void> Gateway::hReady(net::ResponseWriter& w, net::Request&) { co_await writeOK(w); }

net::Task<void> Gateway::hWhoami(net::ResponseWriter& w, net::Request& r) {
  Result<identity::User> user = opts_.Resolver->Resolve(r);
  if (!user.ok()) {
    co_await unauthorized(w);
    co_return;
  }
  std::string addr;
  JsonWriter j;
  j.BeginObject();
  j.Key("addr");
  j.String(addr);
  j.Key("email");
  j.String(user->Email);
  j.Key("name");
  j.String(user->Name);
  j.Key("uid");
  j.String(user->UID);
  j.EndObject();
  std::string body = j.Take();
  body.push_back('\n');
  w.Header().set(net::http::field::content_type, "application/json");
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

net::Task<void> Gateway::unauthorized(net::ResponseWriter& w) {
  std::string login = opts_.Resolver ? opts_.Resolver->LoginURL() : std::string();
  w.Header().set(net::http::field::content_type, "application/json");
  if (!login.empty()) w.Header().set("Velmo-Login", prefix_ + login);
  w.WriteHeader(401);
  JsonWriter j;
  j.BeginObject();
  j.Key("error");
  j.BeginObject();
  j.Key("message");
  j.String("未登录或会话已过期");
  j.Key("type");
  j.String("unauthorized");
  j.EndObject();
  if (!login.empty()) {
    j.Key("login_url");
    j.String(prefix_ + login);
  }
  j.EndObject();
  std::string body = j.Take();
  body.push_back('\n');
  (void)co_await w.Write(body);
}

}  // namespace velmo::gateway
