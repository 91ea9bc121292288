// What VELMO_SANDBOX makes of what this machine offers: the start-up line
// names what is in force and what is missing, require refuses to start
// without all of it, off says that backends run unboxed.
#include <gtest/gtest.h>

#include "GatewayProcess.h"
#include "support/RawClient.h"

namespace velmo::testing {
namespace {

std::map<std::string, std::string> headerEnv(const TempDir& data, const std::string& sandbox,
                                             const std::string& box = "") {
  // A port pool of its own: on the shared default pool another test's backend
  // may take the port between the start's check and the backend's bind.
  const int portMin = FreePortRange(4);
  std::map<std::string, std::string> env = {
      {"VELMO_IDENTITY", "header"}, {"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", data.path.string()},
      {"VELMO_SANDBOX", sandbox}, {"VELMO_PORT_MIN", std::to_string(portMin)},
      {"VELMO_PORT_MAX", std::to_string(portMin + 3)}};
  if (!box.empty()) env["VELMO_BOX_BIN"] = box;
  return env;
}

TEST(SandboxMode, TheStartUpLineSaysWhatIsInForce) {
  TempDir data;
  GatewayProcess on(headerEnv(data, "on"));
  ASSERT_TRUE(on.Start()) << on.Log();
  EXPECT_NE(on.Log().find("后端沙箱: 已启用 "), std::string::npos) << on.Log();
  EXPECT_EQ(Get(on.port(), "/velmo-api/v1/echo", {{"X-PLX-UID", "u"}}).status, 200);

  TempDir offData;
  GatewayProcess off(headerEnv(offData, "off"));
  ASSERT_TRUE(off.Start()) << off.Log();
  EXPECT_NE(off.Log().find("后端沙箱: 已关闭(VELMO_SANDBOX=off)"), std::string::npos) << off.Log();
  EXPECT_EQ(Get(off.port(), "/velmo-api/v1/echo", {{"X-PLX-UID", "u"}}).status, 200);
}

// Without a box program nothing can be boxed: on starts and names it missing
// (the backends then fail to start, each with the reason in its last error),
// require does not start at all.
TEST(SandboxMode, RequireRefusesWhatIsMissing) {
  TempDir data;
  GatewayProcess on(headerEnv(data, "on", "/nonexistent/velmo-box"));
  ASSERT_TRUE(on.Start()) << on.Log();
  EXPECT_NE(on.Log().find(";缺少 "), std::string::npos) << on.Log();
  Response ready = Get(on.port(), "/velmo-api/healthz/ready");
  EXPECT_EQ(ready.status, 503) << "no start can succeed";
  EXPECT_EQ(ready.body, R"({"ok":false,"reason":"velmo-box not found"})");

  TempDir requireData;
  GatewayProcess require(headerEnv(requireData, "require", "/nonexistent/velmo-box"));
  EXPECT_FALSE(require.Start());
  EXPECT_EQ(require.WaitExit(5), 1);
  EXPECT_NE(require.Log().find("后端沙箱: VELMO_SANDBOX=require: 缺少 "), std::string::npos) << require.Log();
}

}  // namespace
}  // namespace velmo::testing

namespace velmo::testing {
namespace {

// What a backend makes of a named Unix socket: the gateway's own listener
// (ADDR=unix:PATH) is out of its reach, like any socket of the machine it was
// not given, so no backend can name a user through the front door.
TEST(SandboxUnixSockets, ABackendCannotConnectToTheGatewaysSocket) {
  TempDir data;
  TempDir run;
  const std::string sock = (run.path / "gw.sock").string();
  auto env = headerEnv(data, "on");
  env["VELMO_BIN"] = HOSTILE_ZB_PATH;
  env["ADDR"] = "unix:" + sock;
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start("velmo-serve: ")) << gw.Log();
  auto as = [&](const std::string& uid, const std::string& target) {
    net::testing::RawClient c("unix:" + sock);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nX-PLX-UID: " + uid + "\r\nConnection: close\r\n\r\n");
    return c.ReadResponse();
  };
  auto bob = as("bob", "/velmo-api/v1/hello");
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->status, 200) << bob->body;
  auto attack = as("alice", "/velmo-api/v1/attack?what=connect&arg=unix:" + sock + "&path=/velmo-api/v1/hello&uid=bob");
  ASSERT_TRUE(attack);
  ASSERT_EQ(attack->status, 200) << attack->body;
  boost::json::object verdict = ParseObject(attack->body);
  EXPECT_FALSE(verdict["success"].as_bool()) << attack->body;
}

}  // namespace
}  // namespace velmo::testing
