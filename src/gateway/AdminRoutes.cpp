/*
 * Guards the operator's routes with a bearer token, shows the manager's state as JSON and carries
 * out starts and stops. A request meets the token check first; the route table then picks a
 * handler by path, which calls the manager and writes the answer. The actions share one gate for
 * checks and logging, and end at once when it gives back an empty uid. Stops and usage readings
 * run on another thread and are awaited, so the I/O thread stays free meanwhile. The manager may
 * be null, so it is used only after a check.
 */
#include "gateway/AdminRoutes.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "base/Time.h"
#include "gateway/BackendJson.h"
#include "net/runtime/Blocking.h"
#include "net/http/ErrorResponse.h"
#include "net/url/Query.h"
#include "zbserver/Manager.h"

namespace velmo::gateway {
namespace {

constexpr std::string_view kUnauthorized = R"({"error":{"message":"管理令牌无效","type":"unauthorized"}})";
constexpr std::string_view kIndex = R"({"endpoints":["statuses","start?uid=","stop?uid=","restart?uid="]})";
constexpr std::string_view kOK = R"({"ok":true})";
const Error errNotPost = Error::New(ErrorKind::MethodNotAllowed, "method not allowed");
const Error errNoUid = Error::New(ErrorKind::BadRequest, "missing uid");
const Error errNotManaged = Error::New(ErrorKind::Conflict, "not managed");

// The body is only a view, so its text must live until this task is done: the handlers below await
// it while their string is still in their own frame, and the other bodies are constants.
net::Task<void> writeJSON(net::ResponseWriter& w, std::string_view body) {
  w.Header().set(net::http::field::content_type, "application/json");
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

// The start queue: {"concurrency","queued","running","workers"}.
void writeQueue(JsonWriter& j, const zbserver::Manager::QueueState& q) {
  j.BeginObject();
  j.Key("concurrency").Int(q.concurrency);
  j.Key("queued").Uint(q.queued);
  j.Key("running").Uint(q.running);
  j.Key("workers").Uint(q.workers);
  j.EndObject();
}

// Stops the uid's backend on a thread of its own: a stop takes up to the grace period.
net::Task<void> stopUser(zbserver::Manager& mgr, std::string uid) {
  // The references stay valid on the other thread because uid is a by-value parameter, kept in
  // this coroutine's frame, and the frame waits below until the stop has returned.
  auto stop = [&mgr, &uid] { mgr.Stop(uid); };
  co_await net::RunOnThread(stop);
}

class AdminMux final : public net::Handler {
 public:
  explicit AdminMux(std::shared_ptr<zbserver::Manager> mgr) : mgr_(std::move(mgr)) {}

  net::Task<void> Serve(net::ResponseWriter& w, net::Request& r) override {
    // The whole path must match: "/stop" stops a backend, while "/stop/" falls through to the
    // index with a 200 and touches nothing.
    if (r.path == "/statuses") return hStatuses(w);
    if (r.path == "/events") return hEvents(w);
    if (r.path == "/start") return hStart(w, r, false);
    if (r.path == "/restart") return hStart(w, r, true);
    if (r.path == "/stop") return hStop(w, r);
    return writeJSON(w, kIndex);
  }

 private:
  net::Task<void> hStatuses(net::ResponseWriter& w) {
    w.Header().set(net::http::field::content_type, "application/json");
    JsonWriter j;
    j.BeginObject();
    // Without a manager the object ends after this key: {"managed":false}.
    j.Key("managed").Bool(mgr_ != nullptr);
    if (mgr_) {
      j.Key("queue");
      writeQueue(j, mgr_->StartQueueState());
      // The usage of every box is read from its cgroup files: off the I/O thread.
      std::map<std::string, zbserver::BackendDetail> details;
      // The other thread fills details while this coroutine is suspended; it is read only after
      // the await, so it needs no lock.
      auto read = [this, &details] { details = mgr_->Details(); };
      co_await net::RunOnThread(read);
      j.Key("users").BeginObject();
      for (const auto& [uid, d] : details) {
        j.Key(uid);
        WriteBackendJson(j, d);
      }
      j.EndObject();
    }
    j.EndObject();
    std::string body = j.Take();
    body.push_back('\n');
    co_await writeJSON(w, body);
  }

  // The manager's recent lifecycle events, oldest first; none without a manager.
  net::Task<void> hEvents(net::ResponseWriter& w) {
    JsonWriter j;
    j.BeginObject();
    j.Key("events").BeginArray();
    if (mgr_) {
      for (const zbserver::EventLog::Event& e : mgr_->RecentEvents()) {
        j.BeginObject();
        j.Key("at").String(FormatRFC3339(e.at, false));
        j.Key("detail").String(e.detail);
        j.Key("kind").String(e.kind);
        j.Key("uid").String(e.uid);
        j.EndObject();
      }
    }
    j.EndArray();
    j.EndObject();
    std::string body = j.Take();
    body.push_back('\n');
    co_await writeJSON(w, body);
  }

  // The checks shared by the actions, in order: method, uid, manager. An
  // empty uid means the answer was written. An action that passes them is
  // logged with its route, uid and client.
  net::Task<std::string> actionUid(net::ResponseWriter& w, const net::Request& r) {
    if (r.method != "POST") {
      co_await net::ErrorAnswer(w, errNotPost);
      co_return std::string();
    }
    std::string uid = net::QueryValue(r.rawQuery, "uid");
    if (uid.empty()) {
      co_await net::ErrorAnswer(w, errNoUid);
      co_return std::string();
    }
    if (!mgr_) {
      co_await net::ErrorAnswer(w, errNotManaged);
      co_return std::string();
    }
    // Logged before the uid is handed back, so an action that fails later is on record too.
    // Without the header an empty text goes beside the peer's address.
    auto fwd = r.header.find("X-Forwarded-For");
    mgr_->Lifecycle().AdminAction(r.path, uid, r.remoteAddr,
                                  fwd == r.header.end() ? std::string_view() : std::string_view(fwd->value()));
    co_return uid;
  }

  // A restart is a start with a stop awaited first. The order matters: asked before the stop is
  // over, the manager could still answer with the old process.
  net::Task<void> hStart(net::ResponseWriter& w, net::Request& r, bool restart) {
    std::string uid = co_await actionUid(w, r);
    // A uid that is not empty also proves that mgr_ is set, since actionUid returns one only after
    // that check; the dereferences below rely on it.
    if (uid.empty()) co_return;
    if (restart) co_await stopUser(*mgr_, uid);
    zbserver::Manager::GetResult got = co_await mgr_->GetAsync(uid);
    if (got.err) {
      co_await net::ErrorAnswer(w, got.err);
      co_return;
    }
    // "ok" says that the manager returned no error, while "running" comes from the status taken
    // here, after the wait, and may differ if the process has ended since.
    zbserver::Status st = got.proc->Status();
    JsonWriter j;
    j.BeginObject();
    j.Key("addr").String(st.Addr);
    j.Key("ok").Bool(true);
    j.Key("pid").Int(st.PID);
    j.Key("running").Bool(st.Running);
    j.Key("uid").String(uid);
    j.EndObject();
    std::string body = j.Take();
    body.push_back('\n');
    co_await writeJSON(w, body);
  }

  // The answer is written only once the stop has returned, so the client may wait for the whole
  // grace period.
  net::Task<void> hStop(net::ResponseWriter& w, net::Request& r) {
    std::string uid = co_await actionUid(w, r);
    if (uid.empty()) co_return;
    co_await stopUser(*mgr_, uid);
    co_await writeJSON(w, kOK);
  }

  std::shared_ptr<zbserver::Manager> mgr_;
};

class RequireAdmin final : public net::Handler {
 public:
  RequireAdmin(std::string token, net::HandlerPtr next) : want_("Bearer " + token), next_(std::move(next)) {}

  net::Task<void> Serve(net::ResponseWriter& w, net::Request& r) override {
    auto it = r.header.find(net::http::field::authorization);
    std::string_view got = it == r.header.end() ? std::string_view() : std::string_view(it->value());
    // A missing header gives an empty text, which cannot match because want_ has at least the 7
    // characters of "Bearer ". The scheme is compared as well, so "bearer " in lower case gets the
    // 401.
    if (ConstantTimeEqual(got, want_)) return next_->Serve(w, r);
    return unauthorized(w);
  }

 private:
  static net::Task<void> unauthorized(net::ResponseWriter& w) {
    w.Header().set(net::http::field::content_type, "application/json");
    w.WriteHeader(401);
    (void)co_await w.Write(kUnauthorized);
  }

  std::string want_;
  net::HandlerPtr next_;
};

}  // namespace

net::HandlerPtr requireAdmin(std::string token, net::HandlerPtr next) {
  return std::make_shared<RequireAdmin>(std::move(token), std::move(next));
}

net::HandlerPtr adminMux(std::shared_ptr<zbserver::Manager> manager) {
  return std::make_shared<AdminMux>(std::move(manager));
}

}  // namespace velmo::gateway
