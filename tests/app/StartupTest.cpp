// What start-up makes of the environment for the gateway's options.
#include "app/Startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ScopedEnv.h"
#include "base/Logger.h"
#include "support/ImmutableDir.h"
#include "support/TempDir.h"

namespace velmo {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using Hosts = std::vector<std::string>;

// Every setting these tests touch, unset; a case overrides some.
Env baseEnv(const Env& overrides) {
  Env e;
  for (const char* name : {"ADDR", "VELMO_IDENTITY", "VELMO_UPSTREAM", "VELMO_CORS", "VELMO_CORS_ORIGINS",
                           "VELMO_ALLOWED_HOSTS", "VELMO_PROXY_SECRET", "VELMO_UID_HEADER", "VELMO_TLS_CERT",
                           "VELMO_TLS_KEY", "VELMO_METRICS_ADDR", "VELMO_SOCKET_MODE", "VELMO_SOCKET_GROUP",
                           "VELMO_ACCESS_LOG", "VELMO_DATA"})
    e[name] = std::nullopt;
  for (const auto& [k, v] : overrides) e[k] = v;
  return e;
}

// ReadStartup under env, with the lines it logged.
struct Read {
  Startup startup;
  std::vector<std::string> lines;
};

Read readWith(const Env& overrides) {
  ScopedEnv env(baseEnv(overrides));
  std::mutex mu;
  std::vector<std::string> lines;
  logger::SetCaptureForTest([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  Startup s = ReadStartup();
  logger::SetCaptureForTest(nullptr);
  return {std::move(s), std::move(lines)};
}

int linesWith(const Read& r, const std::string& part) {
  int n = 0;
  for (const auto& l : r.lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

const std::string kCorsIgnored = "single 托管模式不开放通配 CORS,已忽略 VELMO_CORS;跨域请用 VELMO_CORS_ORIGINS 列出允许的来源";

// The managed single mode answers no blanket CORS, whatever VELMO_CORS says;
// the other modes keep it as set. Only an explicit request for it is logged.
TEST(ReadStartup, BlanketCorsIsOffInTheManagedSingleMode) {
  struct Case {
    const char* what;
    Env env;
    bool cors;
    bool logged;
  };
  const Case cases[] = {
      {"managed single, default", {}, false, false},
      {"managed single, VELMO_CORS=true", {{"VELMO_CORS", "true"}}, false, true},
      {"managed single, VELMO_CORS=1", {{"VELMO_CORS", "1"}}, false, true},
      {"managed single, VELMO_CORS=0", {{"VELMO_CORS", "0"}}, false, false},
      {"fixed upstream, default", {{"VELMO_UPSTREAM", "http://127.0.0.1:9"}}, true, false},
      {"fixed upstream, VELMO_CORS=false", {{"VELMO_UPSTREAM", "http://127.0.0.1:9"}, {"VELMO_CORS", "false"}}, false,
       false},
      {"header mode, default", {{"VELMO_IDENTITY", "header"}}, true, false},
      {"header mode, VELMO_CORS=true", {{"VELMO_IDENTITY", "header"}, {"VELMO_CORS", "true"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = readWith(c.env);
    EXPECT_EQ(r.startup.options.CORS, c.cors);
    EXPECT_EQ(linesWith(r, kCorsIgnored), c.logged ? 1 : 0);
  }
  // An origin list still gives CORS to those origins there.
  Read listed = readWith({{"VELMO_CORS_ORIGINS", "http://localhost:3000"}, {"VELMO_CORS", "true"}});
  EXPECT_EQ(listed.startup.options.CORSOrigins, Hosts{"http://localhost:3000"});
  EXPECT_FALSE(listed.startup.options.CORS);
}

// The managed single mode answers only its own host names; the other modes
// only check when VELMO_ALLOWED_HOSTS asks for it.
TEST(ReadStartup, AllowedHostsOfEachMode) {
  struct Case {
    const char* what;
    Env env;
    Hosts hosts;
  };
  const Hosts loopback = {"localhost", "127.0.0.1", "[::1]"};
  const Case cases[] = {
      {"managed single, default ADDR", {}, loopback},
      {"managed single, named ADDR and a list",
       {{"ADDR", "Box.lan:7700"}, {"VELMO_ALLOWED_HOSTS", " app.example , [fe80::1]:80,,box.LAN "}},
       {"localhost", "127.0.0.1", "[::1]", "Box.lan", "app.example", "[fe80::1]:80"}},
      {"managed single, IPv6 ADDR", {{"ADDR", "[::1]:7700"}}, loopback},
      {"managed single, all interfaces", {{"ADDR", ":7700"}}, loopback},
      {"managed single, all IPv4 interfaces", {{"ADDR", "0.0.0.0:7700"}},
       {"localhost", "127.0.0.1", "[::1]", "0.0.0.0"}},
      {"managed single on a Unix socket", {{"ADDR", "unix:/run/velmo/gw.sock"}}, loopback},
      {"header mode", {{"VELMO_IDENTITY", "header"}}, {}},
      {"header mode with a list", {{"VELMO_IDENTITY", "header"}, {"VELMO_ALLOWED_HOSTS", "velmo.example"}},
       {"localhost", "127.0.0.1", "[::1]", "velmo.example"}},
      {"fixed upstream", {{"VELMO_UPSTREAM", "http://127.0.0.1:9"}}, {}},
      {"fixed upstream with a list", {{"VELMO_UPSTREAM", "http://127.0.0.1:9"}, {"VELMO_ALLOWED_HOSTS", "a"}},
       {"localhost", "127.0.0.1", "[::1]", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = readWith(c.env);
    EXPECT_EQ(r.startup.options.AllowedHosts, c.hosts);
    EXPECT_EQ(linesWith(r, "只应答发往这些主机名的请求"), c.hosts.empty() ? 0 : 1);
  }
}

// Without a proxy secret the header mode's line warns that any local process
// can claim a uid; with one it names the field, never the secret.
TEST(ReadStartup, HeaderModeLineTellsWhetherAProxySecretIsSet) {
  Read open = readWith({{"VELMO_IDENTITY", "header"}});
  EXPECT_EQ(linesWith(open, "身份模式: header(uid 头 X-PLX-UID;仅接受可信上级反代的流量;未设 VELMO_PROXY_SECRET,"
                            "本机任何进程都能自称任意 uid)"),
            1);
  Read closed = readWith({{"VELMO_IDENTITY", "header"}, {"VELMO_PROXY_SECRET", "pr0xy-s3cret"}});
  EXPECT_EQ(linesWith(closed, "身份模式: header(uid 头 X-PLX-UID;只认带正确 X-Velmo-Proxy-Secret 的请求)"), 1);
  EXPECT_EQ(linesWith(closed, "pr0xy-s3cret"), 0);
}

// "json" asks for the record per request; the boolean values keep their
// meaning for the text line, and anything else leaves the log off.
TEST(ReadStartup, AccessLogTextOrJson) {
  struct Case {
    std::optional<std::string> value;
    bool on, json;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"json", true, true}, {"JSON", true, true}, {"true", true, false},
      {"1", true, false},           {"false", false, false}, {"yes", false, false}, {"json ", false, false},
  };
  for (const Case& c : cases) {
    Read r = readWith({{"VELMO_UPSTREAM", "http://127.0.0.1:9"}, {"VELMO_ACCESS_LOG", c.value}});
    EXPECT_EQ(r.startup.options.AccessLog, c.on) << c.value.value_or("(unset)");
    EXPECT_EQ(r.startup.options.AccessLogJSON, c.json) << c.value.value_or("(unset)");
  }
}

// A data root in which nothing can be made is told at start-up in one line,
// and the gateway is assembled all the same; a good one is not mentioned.
// Only the managed modes have a data root.
TEST(ReadStartup, DataRootThatCannotBeWrittenIsToldInOneLine) {
  testing::TempDir dir;
  Read good = readWith({{"VELMO_IDENTITY", "header"}, {"VELMO_DATA", dir.file("data")}});
  EXPECT_EQ(linesWith(good, "数据目录"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("data")));  // made at a user's first start, not here

  std::filesystem::create_directories(dir.file("locked"));
  testing::ImmutableDir locked(dir.file("locked"));
  if (!locked.ok()) GTEST_SKIP() << "no immutable flag here (not root, or not on this file system)";
  const std::string line = "数据目录 " + dir.file("locked") +
                           " 不可写: Operation not permitted;在它可写之前,用户的 zb server 都无法启动(网关照常启动)";
  for (const char* mode : {"header", "single"}) {
    Read bad = readWith({{"VELMO_IDENTITY", mode}, {"VELMO_DATA", dir.file("locked")}});
    EXPECT_EQ(linesWith(bad, line), 1) << mode;
    EXPECT_EQ(linesWith(bad, "数据目录"), 1) << mode;
    EXPECT_NE(bad.startup.options.Manager, nullptr) << mode;
  }
  Read fixed = readWith({{"VELMO_UPSTREAM", "http://127.0.0.1:9"}, {"VELMO_DATA", dir.file("locked")}});
  EXPECT_EQ(linesWith(fixed, "数据目录"), 0);
}

// The socket file's mode (octal) and group, read for a Unix address only;
// a mode that is no octal permission set keeps the default.
TEST(ReadStartup, SocketFileSettings) {
  struct Case {
    Env env;
    mode_t mode;
    gid_t group;
  };
  const std::string sock = "unix:/run/velmo/gw.sock";
  const gid_t none = static_cast<gid_t>(-1);
  const Case cases[] = {
      {{{"ADDR", sock}}, 0660, none},
      {{{"ADDR", sock}, {"VELMO_SOCKET_MODE", "600"}}, 0600, none},
      {{{"ADDR", sock}, {"VELMO_SOCKET_MODE", "0666"}}, 0666, none},
      {{{"ADDR", sock}, {"VELMO_SOCKET_MODE", "0"}}, 0, none},
      {{{"ADDR", sock}, {"VELMO_SOCKET_MODE", "rw-rw----"}}, 0660, none},
      {{{"ADDR", sock}, {"VELMO_SOCKET_MODE", "0680"}}, 0660, none},
      {{{"ADDR", sock}, {"VELMO_SOCKET_MODE", "1777"}}, 0660, none},
      {{{"ADDR", sock}, {"VELMO_SOCKET_MODE", " 600"}}, 0660, none},
      {{{"ADDR", sock}, {"VELMO_SOCKET_GROUP", "nogroup"}}, 0660, 65534},
      {{{"ADDR", sock}, {"VELMO_SOCKET_GROUP", "4242"}}, 0660, 4242},
      {{{"ADDR", "127.0.0.1:7700"}, {"VELMO_SOCKET_MODE", "600"}, {"VELMO_SOCKET_GROUP", "no-such-group"}}, 0660, none},
  };
  for (const Case& c : cases) {
    Read r = readWith(c.env);
    EXPECT_EQ(r.startup.socketMode, c.mode) << c.env.at("ADDR").value();
    EXPECT_EQ(r.startup.socketGroup, c.group);
  }
  EXPECT_EXIT(readWith({{"ADDR", sock}, {"VELMO_SOCKET_GROUP", "no-such-group"}}), ::testing::ExitedWithCode(1),
              "VELMO_SOCKET_GROUP: 没有这个组: no-such-group");
}

}  // namespace
}  // namespace velmo
