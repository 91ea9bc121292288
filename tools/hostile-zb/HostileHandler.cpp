#include "HostileHandler.h"

#include <unistd.h>

#include "Attacks.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "net/url/Query.h"

namespace net = velmo::net;
namespace http = net::http;

namespace {

net::Task<void> json(net::ResponseWriter& w, int status, std::string body) {
  w.Header().set(http::field::content_type, "application/json");
  w.WriteHeader(status);
  (void)co_await w.Write(body + "\n");
}

}  // namespace

HostileHandler::HostileHandler(std::string token, std::string dataDir)
    : token_(std::move(token)), dataDir_(std::move(dataDir)) {}

net::Task<void> HostileHandler::Serve(net::ResponseWriter& w, net::Request& r) {
  auto auth = r.header[http::field::authorization];
  if (!velmo::ConstantTimeEqual(std::string_view(auth.data(), auth.size()), "Bearer " + token_)) {
    co_return co_await json(w, 401, "{\"error\":\"unauthorized\"}");
  }
  velmo::JsonWriter j;
  if (r.path == "/v1/health") co_return co_await json(w, 200, "{\"ok\":true}");
  if (r.path == "/v1/attack") {
    // Attacks block this I/O thread for their duration; the server has others.
    AttackResult res = RunAttack(net::QueryValue(r.rawQuery, "what"), r.rawQuery);
    j.BeginObject().Key("success").Bool(res.success).Key("detail").String(res.detail).EndObject();
    co_return co_await json(w, 200, j.Take());
  }
  j.BeginObject().Key("ok").Bool(true).Key("pid").Int(::getpid()).Key("dataDir").String(dataDir_).EndObject();
  co_await json(w, 200, j.Take());
}
