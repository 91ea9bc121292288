// The header mode behind a real front proxy: nginx authenticates two users with
// basic auth and sets the uid header and the proxy secret; a client cannot
// choose its uid itself, neither through nginx nor around it.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "BackendPids.h"
#include "GatewayProcess.h"
#include "NginxProcess.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "9f2c4e1a7b3d5f60-proxy-secret";

TEST(HeaderModeBehindNginx, EachUserReachesTheirOwnBackend) {
  TempDir tmp;
  const fs::path& dir = tmp.path;
  {
    int portMin = FreePort();
    GatewayProcess gw({{"VELMO_IDENTITY", "header"}, {"VELMO_BIN", ZB_BIN_PATH},
                       {"VELMO_DATA", (dir / "data").string()}, {"VELMO_PORT_MIN", std::to_string(portMin)},
                       {"VELMO_PORT_MAX", std::to_string(portMin + 20)}, {"VELMO_PROXY_SECRET", kSecret}});
    ASSERT_TRUE(gw.Start()) << gw.Log();
    if (NginxProcess::Binary().empty()) GTEST_SKIP() << "nginx is not installed";
    NginxProcess nginx(dir, "",
                       "    location / {\n      auth_basic \"velmo\";\n"
                       "      auth_basic_user_file " + (dir / "htpasswd").string() + ";\n"
                       "      proxy_set_header X-PLX-UID $remote_user;\n"
                       "      proxy_set_header X-PLX-Name $remote_user;\n"
                       "      proxy_set_header X-Velmo-Proxy-Secret \"" + std::string(kSecret) + "\";\n"
                       "      proxy_pass http://127.0.0.1:" + std::to_string(gw.port()) + ";\n    }\n");
    std::ofstream(dir / "htpasswd") << "alice:{PLAIN}apw\nbob:{PLAIN}bpw\n";
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();

    auto uidOf = [&](const std::map<std::string, std::string>& headers) {
      Response res = Get(nginx.port(), "/velmo-api/whoami", headers);
      if (res.status != 200) return "HTTP " + std::to_string(res.status);
      return std::string(boost::json::parse(res.body).as_object()["uid"].as_string());
    };
    EXPECT_EQ(uidOf({{"Authorization", BasicAuth("alice", "apw")}}), "alice");
    EXPECT_EQ(uidOf({{"Authorization", BasicAuth("bob", "bpw")}}), "bob");
    // The client's own uid header is replaced by the front proxy.
    EXPECT_EQ(uidOf({{"Authorization", BasicAuth("bob", "bpw")}, {"X-PLX-UID", "alice"}}), "bob");
    EXPECT_EQ(uidOf({{"X-PLX-UID", "alice"}}), "HTTP 401");  // nginx refuses without credentials

    Response a = Get(nginx.port(), "/velmo-api/v1/echo", {{"Authorization", BasicAuth("alice", "apw")}});
    Response b = Get(nginx.port(), "/velmo-api/v1/echo", {{"Authorization", BasicAuth("bob", "bpw")}});
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    auto ja = boost::json::parse(a.body).as_object(), jb = boost::json::parse(b.body).as_object();
    // Two processes of their own (boxed, each sees itself under the same small id).
    const int hostA = BackendOfEcho(ja).host, hostB = BackendOfEcho(jb).host;
    EXPECT_GT(hostA, 0) << a.body;
    EXPECT_GT(hostB, 0) << b.body;
    EXPECT_NE(hostA, hostB);
    EXPECT_NE(std::string(ja["dataDir"].as_string()).find("/users/alice/"), std::string::npos);
    EXPECT_NE(std::string(jb["dataDir"].as_string()).find("/users/bob/"), std::string::npos);
    // The secret is the gateway's alone: the backend never sees it.
    EXPECT_FALSE(ja["headers"].as_object().contains("X-Velmo-Proxy-Secret")) << a.body;
    // A client's own copy is replaced by nginx's.
    EXPECT_EQ(uidOf({{"Authorization", BasicAuth("bob", "bpw")}, {"X-Velmo-Proxy-Secret", "guess"}}), "bob");

    // Straight to the gateway, as any local process could: a uid counts only
    // with the secret.
    EXPECT_EQ(Get(gw.port(), "/velmo-api/v1/echo").status, 401);
    for (const char* secret : {"", "guess", "9f2c4e1a7b3d5f60-proxy-secre", "9f2c4e1a7b3d5f60-proxy-secretX"}) {
      std::map<std::string, std::string> h = {{"X-PLX-UID", "alice"}};
      if (*secret) h["X-Velmo-Proxy-Secret"] = secret;
      EXPECT_EQ(Get(gw.port(), "/velmo-api/v1/echo", h).status, 401) << secret;
      EXPECT_EQ(Get(gw.port(), "/velmo-api/whoami", h).status, 401) << secret;
    }
    Response direct =
        Get(gw.port(), "/velmo-api/v1/echo", {{"X-PLX-UID", "alice"}, {"X-Velmo-Proxy-Secret", kSecret}});
    ASSERT_EQ(direct.status, 200) << direct.body;
    EXPECT_EQ(boost::json::parse(direct.body).as_object()["pid"].as_int64(), ja["pid"].as_int64());
    EXPECT_EQ(gw.Log().find(kSecret), std::string::npos) << "the secret is never logged";
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.WaitExit(20), 0);
  }
}

}  // namespace
}  // namespace velmo::testing
