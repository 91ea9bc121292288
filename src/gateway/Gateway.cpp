#include "gateway/Gateway.h"

#include <sys/stat.h>

#include "base/Json.h"
#include "base/Logger.h"
#include "gateway/AdminRoutes.h"
#include "gateway/BackendJson.h"
#include "gateway/MetricsPage.h"
#include "gateway/Middleware.h"
#include "gateway/Webhook.h"
#include "gateway/WebhookSender.h"
#include "identity/HeaderResolver.h"
#include "identity/SSOResolver.h"
#include "net/http/ErrorResponse.h"
#include "net/files/FileServer.h"
#include "net/http/ServeMux.h"
#include "net/http/StripPrefix.h"
#include "zbserver/Manager.h"
#include "net/proxy/Proxy.h"
#include "zbserver/Resolve.h"
#include "zbserver/sandbox/Sandbox.h"

namespace velmo::gateway {
namespace {

constexpr std::int64_t kBodyLimit = 64 << 20;  // 67108864 bytes
constexpr std::string_view kOK = R"({"ok":true})";
const Error errNoBackend = Error::New(ErrorKind::BadUpstream, "no backend configured");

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
  if (opts_.Metrics) requests_ = std::make_shared<RequestStats>();
  // In every mode: a browser sends a host's cookies to each of its ports, and
  // a client may send the secret field to a gateway that does not check it.
  scrub_ = std::make_shared<const net::RequestScrub>(
      std::vector<std::string>{identity::kProxySecretField},
      std::vector<std::string>{identity::kSessionCookie, identity::kStateCookie});
}

std::shared_ptr<Gateway> Gateway::New(Options opts) {
  Duration period = opts.Manager ? ReapPeriod(opts.Manager->IdleTTL()) : Duration(0);
  return NewWithReapPeriod(std::move(opts), period);
}

std::shared_ptr<Gateway> Gateway::NewWithReapPeriod(Options opts, Duration reapPeriod) {
  std::shared_ptr<Gateway> g(new Gateway(std::move(opts)));
  // Before any request is served, so that no start goes unreported.
  if (g->opts_.Manager) g->webhook_ = wireWebhook(*g->opts_.Manager, g->opts_.WebhookURL, g->opts_.WebhookSecret);
  if (g->opts_.Manager && g->opts_.Resolver) {
    // A logout ends the tunnels of its session at once, whichever backend they reach.
    std::weak_ptr<zbserver::Manager> mgr = g->opts_.Manager;
    g->opts_.Resolver->OnSessionEnd([mgr](const std::string& id) {
      if (auto m = mgr.lock()) m->CloseSession(id);
    });
  }
  if (g->opts_.Manager && g->opts_.Manager->IdleTTL() > Duration(0) && reapPeriod > Duration(0)) {
    g->startReaper(reapPeriod);
  }
  return g;
}

Gateway::~Gateway() { stopReaper(); }

Duration ReapPeriod(Duration idleTTL) {
  if (idleTTL <= Duration(0)) return Duration(0);
  return std::max<Duration>(idleTTL / 4, std::chrono::seconds(30));
}

void Gateway::startReaper(Duration period) {
  // The reaper holds only the manager, so it never keeps the gateway alive.
  std::shared_ptr<zbserver::Manager> mgr = opts_.Manager;
  reaper_ = std::thread([this, mgr, period] {
    std::unique_lock lock(stopMu_);
    auto next = std::chrono::steady_clock::now() + period;
    while (!stopped_.load()) {
      if (stopCv_.wait_until(lock, next, [this] { return stopped_.load(); })) break;
      lock.unlock();
      (void)mgr->ReapIdle();
      lock.lock();
      // Ticks that fell due during the reap collapse into one.
      auto now = std::chrono::steady_clock::now();
      next += period;
      if (next < now) next = now;
    }
  });
}

void Gateway::stopReaper() {
  {
    std::lock_guard lock(stopMu_);
    stopped_.store(true);
  }
  stopCv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

void Gateway::Shutdown() {
  std::call_once(once_, [this] {
    stopReaper();
    if (opts_.Manager) opts_.Manager->Shutdown();
  });
}

net::HandlerPtr Gateway::Handler() {
  auto self = shared_from_this();
  auto mux = std::make_shared<net::ServeMux>();
  const std::string& P = prefix_;

  if (opts_.Resolver) {
    if (net::HandlerPtr routes = opts_.Resolver->Routes()) {
      handle(*mux, P + "/auth/", counted(RouteClass::kAuth, net::StripPrefix(P + "/auth", routes)));
    }
  }
  handle(*mux, P + "/healthz",
         counted(RouteClass::kProbe,
                 net::HandlerFunc([](net::ResponseWriter& w, net::Request&) { return writeOK(w); })));
  handle(*mux, P + "/healthz/ready",
         counted(RouteClass::kProbe, net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                   return self->hReady(w, r);
                 })));
  // The gateway's own in every mode, so the pages never reach a backend (or
  // the fixed upstream) just by asking what kind of gateway this is.
  handle(*mux, P + "/info", counted(RouteClass::kAPI, net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                                      return self->hInfo(w, r);
                                    })));
  if (opts_.Resolver) {
    handle(*mux, P + "/whoami", counted(RouteClass::kAPI, net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                                          return self->hWhoami(w, r);
                                        })));
  }

  if (!opts_.AdminToken.empty()) {
    // Its own table behind the token; the API's CORS handling does not apply.
    handle(*mux, P + "/admin/",
           counted(RouteClass::kAdmin,
                   net::StripPrefix(P + "/admin", requireAdmin(opts_.AdminToken, adminMux(opts_.Manager)))));
  }

  net::HandlerPtr api = apiHandler();
  if (!opts_.CORSOrigins.empty()) {
    api = withCORSOrigins(api, opts_.CORSOrigins);
  } else if (opts_.CORS) {
    api = withCORS(api);
  }
  // A prefix made only of "/" collapses to "": the API then owns the whole tree.
  api = counted(RouteClass::kAPI, api);
  handle(*mux, P + "/", api);
  if (!P.empty()) handle(*mux, P, api);

  if (!P.empty() && isDirectory(opts_.StaticDir)) {
    handle(*mux, "/", counted(RouteClass::kStatic, net::FileServer(opts_.StaticDir)));
  } else if (!P.empty() && requests_) {
    // What the table answers for a path outside the prefix, counted.
    handle(*mux, "/", counted(RouteClass::kStatic, net::HandlerFunc([](net::ResponseWriter& w, net::Request&) {
                                return net::ErrorResponse(w, "404 page not found", 404);
                              })));
  }

  net::HandlerPtr h = mux;
  if (!opts_.AllowedHosts.empty()) h = withAllowedHosts(h, opts_.AllowedHosts);
  h = withSecurityHeaders(h);
  if (opts_.AccessLog) h = opts_.AccessLogJSON ? withJsonAccessLog(h) : withAccessLog(h);
  return h;
}

net::HandlerPtr Gateway::counted(RouteClass c, net::HandlerPtr next) const {
  if (!requests_) return next;
  return withRequestStats(requests_, c, std::move(next));
}

net::HandlerPtr Gateway::MetricsHandler() {
  if (!requests_) return nullptr;
  auto page = std::make_shared<const MetricsPage>(
      MetricsPage::Sources{requests_, opts_.Manager, webhook_, opts_.Sessions});
  return MetricsPage::Handler(std::move(page));
}

net::HandlerPtr Gateway::apiHandler() {
  if (opts_.FixedUpstream) {
    // One Backend, made here once, serves every request; no token. The
    // counting wrapper around it holds requests_, which the handler points to.
    return net::NewProxy(prefix_, kBodyLimit, net::Backend::FromUrl(*opts_.FixedUpstream, ""),
                         requests_ ? &requests_->proxy : nullptr, scrub_, opts_.Spill);
  }
  auto self = shared_from_this();
  return net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) { return self->hManagedAPI(w, r); });
}

net::Task<void> Gateway::hManagedAPI(net::ResponseWriter& w, net::Request& r) {
  if (!opts_.Resolver || !opts_.Manager) {
    co_await net::ErrorAnswer(w, errNoBackend);
    co_return;
  }
  // Identity first, then the backend, then the body.
  std::optional<Result<identity::User>> resolved = opts_.Resolver->TryResolve(r);
  if (!resolved) {
    Result<identity::User> later = co_await opts_.Resolver->ResolveAsync(r);
    resolved.emplace(std::move(later));
  }
  Result<identity::User>& user = *resolved;
  if (!user.ok()) {
    co_await notResolved(w, user.error());
    co_return;
  }
  if (r.notes != nullptr) r.notes->uid = user->UID;
  zbserver::Manager& mgr = *opts_.Manager;
  // A running backend is reached without a coroutine of the manager's; a
  // start is waited for without holding a thread.
  std::shared_ptr<const net::Backend> backend = mgr.TryUserBackend(user->UID);
  if (!backend) {
    Result<std::shared_ptr<const net::Backend>> slow = co_await mgr.UserBackendAsync(user->UID);
    if (!slow.ok()) {
      co_await net::ErrorAnswer(w, slow.error());
      co_return;
    }
    backend = std::move(*slow);
  }
  // What the request keeps open (a tunnel) belongs to the caller's session.
  if (!user->Session.id.empty()) r.session = &user->Session;
  // Held to the end of the request: a backend retired meanwhile keeps what
  // this request uses until it is done.
  co_await net::Forward(w, r, prefix_, kBodyLimit, *backend, requests_ ? &requests_->proxy : nullptr,
                        scrub_.get(), {opts_.Spill.get(), user->UID});
}

net::Task<void> Gateway::hReady(net::ResponseWriter& w, net::Request&) {
  if (opts_.Manager && !opts_.FixedUpstream) {
    // Looked up afresh on every call: the program may appear or vanish.
    if (zbserver::ResolveZbBin(opts_.Manager->ZbBin()).empty()) {
      w.Header().set(net::http::field::content_type, "application/json");
      w.WriteHeader(503);
      (void)co_await w.Write(R"({"ok":false,"reason":"zb binary not found"})");
      co_return;
    }
    // Every start goes through the box: without its program none can succeed.
    if (const auto& box = opts_.Manager->Box(); box && !box->ProgramFound()) {
      w.Header().set(net::http::field::content_type, "application/json");
      w.WriteHeader(503);
      (void)co_await w.Write(R"({"ok":false,"reason":"velmo-box not found"})");
      co_return;
    }
  }
  co_await writeOK(w);
}

net::Task<void> Gateway::hWhoami(net::ResponseWriter& w, net::Request& r) {
  Result<identity::User> user = co_await opts_.Resolver->ResolveAsync(r);
  if (!user.ok()) {
    co_await notResolved(w, user.error());
    co_return;
  }
  if (r.notes != nullptr) r.notes->uid = user->UID;
  std::string addr;
  // The manager's lock is only held for bookkeeping: no thread hop needed.
  if (opts_.Manager) addr = opts_.Manager->UserAddr(user->UID);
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

net::Task<void> Gateway::hInfo(net::ResponseWriter& w, net::Request& r) {
  const bool managed = opts_.Manager && !opts_.FixedUpstream;
  // Outer: the caller is known; inner: their backend, when registered.
  std::optional<std::optional<zbserver::BackendDetail>> backend;
  if (managed && opts_.Resolver) {
    Result<identity::User> user = co_await opts_.Resolver->ResolveAsync(r);
    // An unknown caller learns about the gateway only; whoami tells them why.
    if (user.ok()) backend = opts_.Manager->Detail(user->UID);
  }
  const std::string login = opts_.Resolver ? opts_.Resolver->LoginURL() : std::string();
  JsonWriter j;
  j.BeginObject();
  j.Key("admin").Bool(!opts_.AdminToken.empty());
  if (backend) {
    j.Key("backend");
    if (*backend) {
      WriteBackendJson(j, **backend);
    } else {
      j.Null();
    }
  }
  j.Key("login_url").String(login.empty() ? login : prefix_ + login);
  j.Key("managed").Bool(managed);
  j.Key("mode").String(opts_.Mode);
  j.EndObject();
  std::string body = j.Take();
  body.push_back('\n');
  w.Header().set(net::http::field::content_type, "application/json");
  w.Header().set(net::http::field::cache_control, "no-store");
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

net::Task<void> Gateway::notResolved(net::ResponseWriter& w, Error err) {
  // A store that cannot answer is no reason to send the user to the login.
  if (err.Kind() == ErrorKind::Unavailable) {
    co_await net::ErrorAnswer(w, std::move(err));
    co_return;
  }
  co_await unauthorized(w);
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
