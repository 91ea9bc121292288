#include "app/Startup.h"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <grp.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/Env.h"
#include "base/Logger.h"
#include "app/DescriptorLimit.h"
#include "app/ManagedModes.h"
#include "net/Asio.h"
#include "net/proxy/SpillBudget.h"
#include "net/url/HostPort.h"

namespace velmo {
namespace {

// A URI reference (RFC 3986). Boost.URL 1.81 lets a path that does not begin
// with "/" follow an authority, so "http://h:port/" parses with port "" and
// path "port/" (and "http://h:80x/" with port "80" and path "x/"); the grammar
// allows only an empty path or one beginning with "/" there. Such a value is
// refused the way the grammar refuses it: the reference ends with the
// authority and the rest is left over.
boost::system::result<boost::urls::url_view> parseUriReference(std::string_view raw) {
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (parsed && parsed->has_authority() && !parsed->encoded_path().empty() &&
      !parsed->encoded_path().starts_with('/'))
    return boost::system::error_code(boost::urls::grammar::error::leftover);
  return parsed;
}

void fixedUpstream(Startup& s, const std::string& raw) {
  auto parsed = parseUriReference(raw);
  if (!parsed) logger::Fatalf("VELMO_UPSTREAM 非法: {}", parsed.error().message());
  s.options.FixedUpstream = boost::urls::url(*parsed);
  logger::Printf("身份模式: single(直连上游 {},不托管进程)", raw);
}

// The managed single mode serves one local user's own pages, which a blanket
// CORS answer would let every web page the browser opens read.
void noBlanketCORS(gateway::Options& o) {
  if (o.CORS && !env("VELMO_CORS", "").empty()) {
    logger::Line("single 托管模式不开放通配 CORS,已忽略 VELMO_CORS;跨域请用 VELMO_CORS_ORIGINS 列出允许的来源");
  }
  o.CORS = false;
}

// The names a request may give as its host: the loopback names, ADDR's host
// and VELMO_ALLOWED_HOSTS. Answering no other keeps a page of a foreign
// domain that the browser resolves to this machine (DNS rebinding) out.
std::vector<std::string> ownHosts(const std::string& addr, std::vector<std::string> extra) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  auto add = [&hosts](std::string h) {
    auto same = [&h](const std::string& o) { return o.size() == h.size() && net::beast::iequals(o, h); };
    if (std::none_of(hosts.begin(), hosts.end(), same)) hosts.push_back(std::move(h));
  };
  if (Result<net::HostPort> hp = net::ParseHostPort(addr); hp && !hp->bracketed.empty()) add(hp->bracketed);
  for (std::string& h : extra) add(std::move(h));
  return hosts;
}

// Octal permission bits ("660", "0600"); anything else gives the default.
mode_t socketModeFromEnv() {
  const std::string v = env("VELMO_SOCKET_MODE", "");
  if (v.empty() || v.size() > 4 || v.find_first_not_of("01234567") != std::string::npos) return 0660;
  const unsigned long bits = std::stoul(v, nullptr, 8);
  return bits <= 0777 ? static_cast<mode_t>(bits) : 0660;
}

// The group named by VELMO_SOCKET_GROUP (a name, else a number); unset: none.
gid_t socketGroupFromEnv() {
  const std::string name = env("VELMO_SOCKET_GROUP", "");
  if (name.empty()) return static_cast<gid_t>(-1);
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->gr_gid;
  if (std::optional<std::int64_t> n = ParseInt(name); n && *n >= 0 && *n < 0xffffffffLL) {
    return static_cast<gid_t>(*n);
  }
  logger::Fatalf("VELMO_SOCKET_GROUP: 没有这个组: {}", name);
}

// Every proxied connection may take a second descriptor for its backend, and
// spilled bodies and the backends' pipes take more: half the limit leaves
// them theirs, so that a flood of clients meets the cap before accept fails.
// Without a limit, a cap that a busy gateway does not reach.
std::size_t defaultMaxConns() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 10000;
  return std::max<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 2), 1);
}

std::size_t envCount(const std::string& name, std::size_t def) {
  const std::int64_t v = envInt(name, static_cast<std::int64_t>(def));
  return v < 0 ? def : static_cast<std::size_t>(v);
}

}  // namespace

Startup ReadStartup() {
  // Before the backends, connections and pools take any descriptor.
  logger::Printf("{}", DescriptorLimit::Raise().Line());
  Startup s;
  s.addr = env("ADDR", "127.0.0.1:7700");
  if (s.addr.starts_with("unix:")) {
    s.socketMode = socketModeFromEnv();
    s.socketGroup = socketGroupFromEnv();
  }
  s.dataRoot = env("VELMO_DATA", "velmo-web-data");
  s.staticDirSetting = env("VELMO_STATIC_DIR", "frontend/dist");
  s.zbBin = env("VELMO_BIN", "zb");
  s.metricsAddr = env("VELMO_METRICS_ADDR", "");
  // Before the mode: the sso mode's cookies follow the listener's scheme.
  s.tls = ListenerTls::FromEnvironment();

  gateway::Options& o = s.options;
  o.APIPrefix = "/velmo-api";
  o.StaticDir = s.staticDirSetting;
  o.CORS = envBool("VELMO_CORS", true);
  o.AdminToken = env("VELMO_ADMIN_TOKEN", "");
  o.WebhookURL = env("VELMO_WEBHOOK_URL", "");
  o.WebhookSecret = env("VELMO_WEBHOOK_SECRET", "");
  // "json": one record per request for programs; otherwise a boolean for the text line.
  o.AccessLogJSON = net::beast::iequals(env("VELMO_ACCESS_LOG", ""), "json");
  o.AccessLog = o.AccessLogJSON || envBool("VELMO_ACCESS_LOG", false);
  o.Metrics = !s.metricsAddr.empty();
  o.CORSOrigins = SplitList(env("VELMO_CORS_ORIGINS", ""));

  // Elsewhere the check is on only when asked for: behind a front proxy the
  // names are the proxy's business.
  std::vector<std::string> allowedHosts = SplitList(env("VELMO_ALLOWED_HOSTS", ""));
  bool checkHosts = !allowedHosts.empty();

  std::string mode = env("VELMO_IDENTITY", "single");
  o.Mode = mode;
  if (mode == "single") {
    std::string upstream = env("VELMO_UPSTREAM", "");
    if (!upstream.empty()) {
      fixedUpstream(s, upstream);
    } else {
      AssembleManagedSingle(o, s.zbBin, s.dataRoot);
      noBlanketCORS(o);
      checkHosts = true;
    }
  } else if (mode == "header") {
    AssembleHeaderMode(o, s.zbBin, s.dataRoot);
  } else if (mode == "sso") {
    AssembleSSOMode(o, s.zbBin, s.dataRoot, s.tls.has_value());
  } else {
    logger::Fatalf("未知 VELMO_IDENTITY: {}(可选 single|header|sso)", mode);
  }
  if (o.Manager) CheckDataRoot(s.dataRoot);
  s.maxConns = envCount("VELMO_MAX_CONNS", defaultMaxConns());
  s.maxConnsPerAddr = mode == "header" ? 0 : envCount("VELMO_MAX_CONNS_PER_IP", 256);
  s.headerMemoryMax = envCount("VELMO_HEADER_MEMORY_MAX", std::size_t{64} << 20);
  // A quarter of the whole per user by default: one user's uploads leave the
  // others three quarters.
  const std::size_t spillMax = envCount("VELMO_SPILL_MAX", std::size_t{1} << 30);
  const std::size_t spillPerUser = envCount("VELMO_SPILL_MAX_PER_USER", spillMax / 4);
  o.Spill = std::make_shared<net::SpillBudget>(static_cast<std::int64_t>(spillMax), static_cast<std::int64_t>(spillPerUser));
  if (checkHosts) {
    o.AllowedHosts = ownHosts(s.addr, std::move(allowedHosts));
    logger::Printf("只应答发往这些主机名的请求(其余 421,可用 VELMO_ALLOWED_HOSTS 增加): {}",
                   fmt::join(o.AllowedHosts, ", "));
  }
  return s;
}

}  // namespace velmo
