// What VELMO_SANDBOX makes of what this machine offers: the start-up line
// names what is in force and what is missing, require refuses to start
// without all of it, off says that backends run unboxed.
#include <gtest/gtest.h>

#include "GatewayProcess.h"

namespace velmo::testing {
namespace {

std::map<std::string, std::string> headerEnv(const TempDir& data, const std::string& sandbox,
                                             const std::string& box = "") {
  std::map<std::string, std::string> env = {
      {"VELMO_IDENTITY", "header"}, {"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", data.path.string()},
      {"VELMO_SANDBOX", sandbox}};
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

  TempDir requireData;
  GatewayProcess require(headerEnv(requireData, "require", "/nonexistent/velmo-box"));
  EXPECT_FALSE(require.Start());
  EXPECT_EQ(require.WaitExit(5), 1);
  EXPECT_NE(require.Log().find("后端沙箱: VELMO_SANDBOX=require: 缺少 "), std::string::npos) << require.Log();
}

}  // namespace
}  // namespace velmo::testing
