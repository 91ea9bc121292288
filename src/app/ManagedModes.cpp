/*
 * Turns environment settings into the Resolver and Manager that gateway::Options carries, with one
 * function for each managed mode. The single mode fills its manager configuration with fixed
 * values, while the header and sso modes share managerFromEnv, which reads the settings through
 * managerConfigFromEnv, adds the sandbox and calls NewManager. The sso mode also picks a session
 * store and, unless it is redis, exposes it in Options. Each Assemble function logs the mode it
 * set up, and values needed for that line are copied before the configuration is moved away.
 */
#include "app/ManagedModes.h"

#include <chrono>
#include <limits>
#include <string_view>

#include "base/Env.h"
#include "base/Logger.h"
#include "identity/FileSessions.h"
#include "identity/HeaderResolver.h"
#include "identity/MemSessions.h"
#include "identity/RedisSessions.h"
#include "identity/SSOResolver.h"
#include "identity/SingleResolver.h"
#include "app/SandboxFromEnv.h"
#include "zbserver/DataRoot.h"

extern char** environ;

namespace velmo {
namespace {

using namespace std::chrono_literals;

// Ports are taken as configured (the pool skips what cannot be bound); only
// values beyond an int are clamped.
int asInt(std::int64_t v) {
  // Clamping keeps the sign and the order of size: 3000000000 becomes 2147483647, where a plain
  // cast would give a negative number.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

void CheckDataRoot(const std::string& dataRoot) {
  // Room is checked only once the root has proved writable, so at most one of the two lines is
  // logged.
  if (Error err = zbserver::DataRoot::CheckWritable(dataRoot)) {
    logger::Printf("{};在它可写之前,用户的 zb server 都无法启动(网关照常启动)", err.Text());
  } else if (Error room = zbserver::DataRoot::CheckRoom(dataRoot)) {
    logger::Printf("{};用户的 zb server 可能无法写入数据(网关照常启动)", room.Text());
  }
}

// Reads none of the settings managerConfigFromEnv does. The sandbox gets 17400 to 18400, the same
// range the other modes use by default, so a change to that default has to be made here as well.
void AssembleManagedSingle(gateway::Options& o, const std::string& zbBin, const std::string& dataRoot) {
  o.Resolver = identity::NewSingle({"local", "本地用户"});
  zbserver::ManagerConfig cfg;
  cfg.ZbBin = zbBin;
  cfg.DataRoot = dataRoot;
  cfg.AddrBase = "127.0.0.1";
  cfg.MaxUsers = 1;
  cfg.Box = sandboxFromEnv(dataRoot, 17400, 18400);
  o.Manager = zbserver::NewManager(std::move(cfg));
  logger::Printf("身份模式: single(自托管单进程,数据 {})", dataRoot);
}

void AssembleHeaderMode(gateway::Options& o, const std::string& zbBin, const std::string& dataRoot) {
  identity::HeaderConfig hc;
  hc.UIDHeader = env("VELMO_UID_HEADER", "X-PLX-UID");
  hc.NameHeader = env("VELMO_NAME_HEADER", "X-PLX-Name");
  hc.ProxySecret = env("VELMO_PROXY_SECRET", "");
  // Both are taken before hc is moved into the resolver. Of the secret only its presence is kept,
  // so the log line cannot show its value.
  const std::string uidHeader = hc.UIDHeader;
  const bool secret = !hc.ProxySecret.empty();
  o.Resolver = identity::NewHeader(std::move(hc));
  o.Manager = managerFromEnv(zbBin, dataRoot);
  if (secret) {
    logger::Printf("身份模式: header(uid 头 {};只认带正确 {} 的请求)", uidHeader, identity::kProxySecretField);
  } else {
    // Whatever can connect to ADDR chooses its uid: on a shared machine, every local process.
    logger::Printf("身份模式: header(uid 头 {};仅接受可信上级反代的流量;未设 VELMO_PROXY_SECRET,本机任何进程都能自称任意 uid)",
                   uidHeader);
  }
}

void AssembleSSOMode(gateway::Options& o, const std::string& zbBin, const std::string& dataRoot,
                     bool httpsListener) {
  identity::SSOConfig c;
  c.Endpoint = env("SSO_ENDPOINT", "");
  c.ClientID = env("SSO_CLIENT_ID", "");
  c.ClientSecret = env("SSO_CLIENT_SECRET", "");
  c.RedirectURL = env("SSO_REDIRECT_URL", "");
  c.Organization = env("SSO_ORGANIZATION", "");
  c.DevEmail = env("AUTH_DEV_EMAIL", "");
  // The default follows the gateway's own listener. Where a proxy in front ends TLS and this
  // listener speaks plain HTTP, COOKIE_SECURE has to be set for Secure cookies.
  c.CookieSecure = envBool("COOKIE_SECURE", httpsListener);
  // AUTH_DEV_EMAIL waives all four settings together; without it, one missing is fatal.
  // SSO_ORGANIZATION may stay empty in either case.
  if (c.DevEmail.empty() &&
      (c.Endpoint.empty() || c.ClientID.empty() || c.ClientSecret.empty() || c.RedirectURL.empty())) {
    logger::FatalLine("sso 模式需要 SSO_ENDPOINT/SSO_CLIENT_ID/SSO_CLIENT_SECRET/SSO_REDIRECT_URL(或 AUTH_DEV_EMAIL 开发后门)");
  }
  // The first store configured wins: redis, then the file, then memory. With VELMO_SESSIONS_REDIS
  // set, VELMO_SESSIONS_FILE is not even read.
  if (std::string url = env("VELMO_SESSIONS_REDIS", ""); !url.empty()) {
    Result<identity::RedisAddress> addr = identity::RedisAddress::Parse(url);
    // The lines below use addr without another check, so they rely on FatalLine not returning.
    if (!addr) logger::FatalLine(addr.error().Text());
    // A setting of its own keeps the password out of the URL, which gets copied into notes and tickets.
    if (std::string password = env("VELMO_SESSIONS_REDIS_PASSWORD", ""); !password.empty()) {
      // Replaces a password given in the URL; when the setting is empty, the URL's own stays.
      addr->Password = std::move(password);
    }
    // Taken after the password is final and before addr is moved into the store.
    const std::string shown = addr->Redacted();
    const bool auth = !addr->Password.empty();
    c.Sessions = identity::NewRedisSessions(std::move(*addr));
    // Sessions live in redis, shared by the fleet: no count of them here and
    // nothing to hand over at a live upgrade.
    logger::Printf("会话存储: {}{}(多网关共享)", shown, auth ? ",带密码" : "");
  } else if (std::string file = env("VELMO_SESSIONS_FILE", ""); !file.empty()) {
    c.Sessions = identity::NewFileSessions(file);
    logger::Printf("会话持久化: {}(重启免重登)", file);
    // Has to happen before c is moved into the resolver below.
    o.Sessions = c.Sessions;  // for the metrics page and the live upgrade
  } else {
    c.Sessions = identity::NewMemSessions();
    o.Sessions = c.Sessions;
  }
  const std::string endpoint = c.Endpoint;
  o.Resolver = identity::NewSSO(std::move(c));
  o.Manager = managerFromEnv(zbBin, dataRoot);
  logger::Printf("身份模式: sso(Casdoor {};登录入口 /velmo-api/auth/login)", endpoint);
}

std::shared_ptr<zbserver::Manager> managerFromEnv(const std::string& zbBin, const std::string& dataRoot) {
  zbserver::ManagerConfig cfg = managerConfigFromEnv(zbBin, dataRoot);
  // A port bound of 0 is replaced for the sandbox only, while cfg keeps its 0: with both at 0, the
  // sandbox is given 17400 to 18400. Box must be set before cfg is moved into NewManager.
  cfg.Box = sandboxFromEnv(dataRoot, cfg.PortMin == 0 ? 17400 : cfg.PortMin, cfg.PortMax == 0 ? 18400 : cfg.PortMax);
  return zbserver::NewManager(std::move(cfg));
}

zbserver::ManagerConfig managerConfigFromEnv(const std::string& zbBin, const std::string& dataRoot) {
  zbserver::ManagerConfig cfg;
  cfg.ZbBin = zbBin;
  cfg.DataRoot = dataRoot;
  cfg.PortMin = asInt(envInt("VELMO_PORT_MIN", 17400));
  cfg.PortMax = asInt(envInt("VELMO_PORT_MAX", 18400));
  cfg.MaxUsers = asInt(envInt("VELMO_MAX_USERS", 50));
  cfg.IdleTTL = envDur("VELMO_IDLE_TTL", 30min);
  cfg.ReadyTimeout = envDur("VELMO_READY_TIMEOUT", 15s);
  cfg.StartConcurrency = asInt(envInt("VELMO_START_CONCURRENCY", 0));  // 0: NewManager derives it from the cores
  cfg.PerUserHome = envBool("VELMO_USER_HOME", true);
  cfg.SettingsSeed = settingsSeedFromEnv();
  cfg.ExtraEnv = zbExtraEnvFromEnv(environ);
  return cfg;
}

// FromSettings takes three strings in the order memory, tasks, CPU; swapping two would still
// compile.
zbserver::sandbox::ResourceLimits backendLimitsFromEnv() {
  return zbserver::sandbox::ResourceLimits::FromSettings(
      env("VELMO_BACKEND_MEMORY_MAX", ""), env("VELMO_BACKEND_TASKS_MAX", ""), env("VELMO_BACKEND_CPU_MAX", ""));
}

// Empty or "0" means no seed, "1" means the default place, and anything else is taken as the path
// itself. For "1", PLX_HOME=/srv/plx gives /srv/plx/settings.json; without PLX_HOME, HOME=/home/u
// gives /home/u/.plx/settings.json. Whether the file exists is not checked here.
std::string settingsSeedFromEnv() {
  std::string v = env("VELMO_SETTINGS_SEED", "");
  if (v.empty() || v == "0") return "";
  if (v == "1") {
    std::string plxHome = env("PLX_HOME", "");
    if (!plxHome.empty()) return plxHome + "/settings.json";
    // The home is HOME alone: unset or empty means no seed, not the password
    // database's entry, which may be no home this service was meant to use.
    std::string home = env("HOME", "");
    return home.empty() ? "" : home + "/.plx/settings.json";
  }
  return v;
}

// VELMO_ZB_ENV_LANG=C becomes "LANG=C". A null env gives an empty list, and duplicates are kept.
// The strings are copies, so the result does not depend on env afterwards.
std::vector<std::string> zbExtraEnvFromEnv(char** env) {
  static constexpr std::string_view kPrefix = "VELMO_ZB_ENV_";
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so a value may contain more of them: VELMO_ZB_ENV_OPTS=a=b
    // gives "OPTS=a=b".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    name.remove_prefix(kPrefix.size());
    // A bare VELMO_ZB_ENV_=x would yield "=x", an entry with no name. An empty value is kept.
    if (name.empty()) continue;
    out.push_back(std::string(name) + "=" + std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace velmo
