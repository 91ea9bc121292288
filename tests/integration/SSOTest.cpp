// The sso identity mode through the real binary: start-up, the development
// login, the session cookie, logout, the profile route, sessions that survive
// a restart with a session file, and the login towards an identity server up
// to its redirect. (The full login with a real identity server and a browser
// is tests/browser/sso_login.test.js.)
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "GatewayProcess.h"

namespace velmo::testing {
namespace {

namespace json = boost::json;

// "name=value" of the first Set-Cookie for name, with its attributes.
std::string setCookie(const Response& r, const std::string& name) {
  auto it = r.headers.find("set-cookie");
  if (it == r.headers.end()) return "";
  // rfind from position 0 is a prefix test. The "=" belongs to it, so that a longer cookie name
  // with the same beginning does not match.
  for (const auto& v : it->second)
    if (v.rfind(name + "=", 0) == 0) return v;
  return "";
}

// The cookie's value from its Set-Cookie line.
std::string cookieValue(const std::string& line) {
  // For "velmo_session=ab; Path=/" eq is 13 and semi 16, so two characters from 14 on are taken.
  // An empty line, which is what setCookie gives for a missing cookie, comes out empty: npos + 1
  // wraps to 0.
  auto eq = line.find('=');
  auto semi = line.find(';');
  return line.substr(eq + 1, semi - eq - 1);
}

// Gives each test a directory of its own and the settings common to all of them; a test adds those
// that choose the kind of login. The directory is a member and so outlives the gateways, which are
// locals of the test bodies. That lets two gateways in a row use the same files.
class SSO : public ::testing::Test {
 protected:
  std::map<std::string, std::string> ssoEnv() {
    // Two neighbouring ports, both ends included. Another call may give other ports, so a test
    // that restarts its gateway must keep the map it got.
    int portMin = FreePortRange(2);
    return {{"VELMO_IDENTITY", "sso"},
            {"VELMO_BIN", ZB_BIN_PATH},
            {"VELMO_DATA", (data.path / "root").string()},
            {"VELMO_PORT_MIN", std::to_string(portMin)},
            {"VELMO_PORT_MAX", std::to_string(portMin + 1)}};
  }
  TempDir data;
};

TEST_F(SSO, IncompleteProviderSettingsAreFatal) {
  auto env = ssoEnv();
  // Two of the four provider settings and no development login: neither way to log in is complete,
  // so the start must fail instead of falling back to something else.
  env["SSO_ENDPOINT"] = "http://idp.example";
  env["SSO_CLIENT_ID"] = "gw";
  GatewayProcess gw(env);
  EXPECT_FALSE(gw.Start());
  // The process has to end by itself with code 1; no signal is sent.
  EXPECT_EQ(gw.WaitExit(5), 1);
  EXPECT_NE(gw.Log().find("sso 模式需要 SSO_ENDPOINT/SSO_CLIENT_ID/SSO_CLIENT_SECRET/SSO_REDIRECT_URL(或 AUTH_DEV_EMAIL 开发后门)"),
            std::string::npos)
      << gw.Log();
}

TEST_F(SSO, DevelopmentLoginSessionsSurviveARestartAndEndAtLogout) {
  auto env = ssoEnv();
  // With this set, the login further down needs no identity server and leads straight to "/".
  env["AUTH_DEV_EMAIL"] = "abc";
  // Puts the Secure attribute into the login cookie matched below.
  env["COOKIE_SECURE"] = "true";
  env["VELMO_SESSIONS_FILE"] = (data.path / "sessions.json").string();
  // Declared outside the block, as the second gateway is asked with the cookie of the first.
  std::string session;
  {
    // The block destroys the first gateway object before the second one starts with the same
    // ports, data directory and session file.
    GatewayProcess gw(env);
    ASSERT_TRUE(gw.Start()) << gw.Log();
    EXPECT_NE(gw.Log().find("会话持久化: " + env["VELMO_SESSIONS_FILE"] + "(重启免重登)"), std::string::npos);
    EXPECT_NE(gw.Log().find("身份模式: sso(Casdoor ;登录入口 /velmo-api/auth/login)"), std::string::npos) << gw.Log();

    // Not logged in: the 401 names the login.
    Response anon = Get(gw.port(), "/velmo-api/whoami");
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.header("velmo-login"), "/velmo-api/auth/login");
    EXPECT_EQ(ParseObject(anon.body)["login_url"].as_string(), "/velmo-api/auth/login");
    Response me = Get(gw.port(), "/velmo-api/auth/me");
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.body, "{\"error\":{\"message\":\"未登录或会话已过期\",\"type\":\"unauthorized\"}}\n");

    Response login = Get(gw.port(), "/velmo-api/auth/login");
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(login.header("location"), "/");
    std::string line = setCookie(login, "velmo_session");
    // regex_match covers the whole line, so an added, missing or reordered attribute fails too.
    // The value is 64 hex digits, and 2592000 seconds are 30 days.
    EXPECT_TRUE(std::regex_match(
        line, std::regex("velmo_session=[0-9a-f]{64}; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax")))
        << line;
    // From here on the cookie is sent by hand, so what the gateway clears or sets later has no
    // effect on the requests of this test.
    session = "velmo_session=" + cookieValue(line);

    Response who = Get(gw.port(), "/velmo-api/whoami", {{"Cookie", session}});
    ASSERT_EQ(who.status, 200) << who.body;
    json::object u = ParseObject(who.body);
    // A fixed uid: the same address has to give the same one on every run, or users would lose
    // what belongs to them.
    EXPECT_EQ(u["uid"].as_string(), "dev-ba7816bf8f01cfea");
    EXPECT_EQ(u["name"].as_string(), "abc");
    EXPECT_EQ(u["email"].as_string(), "abc");
    EXPECT_EQ(Get(gw.port(), "/velmo-api/auth/me", {{"Cookie", session}}).body,
              "{\"uid\":\"dev-ba7816bf8f01cfea\",\"name\":\"abc\",\"email\":\"abc\"}\n");
    // The user's own backend.
    Response echo = Get(gw.port(), "/velmo-api/v1/echo", {{"Cookie", "other=1; " + session}});
    // The session cookie came second in the header and had to be found behind another one.
    EXPECT_EQ(echo.status, 200) << echo.body;
    gw.Signal(SIGTERM);
    // The old process must be gone, and have ended normally, before its ports and files are used
    // again.
    EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
  }
  GatewayProcess again(env);
  ASSERT_TRUE(again.Start()) << again.Log();
  // No login came before this on the new process, so the session can only be known from the last
  // run.
  EXPECT_EQ(Get(again.port(), "/velmo-api/auth/me", {{"Cookie", session}}).status, 200) << "a restart lost the session";

  Response out = Get(again.port(), "/velmo-api/auth/logout", {{"Cookie", session}}, "POST");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  // An empty value with Max-Age=0 makes the browser drop the cookie. Path has to equal the one set
  // at login, or the browser would take it for a different cookie.
  EXPECT_EQ(setCookie(out, "velmo_session"), "velmo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The old cookie is sent again on purpose: the session itself must have ended, not just the
  // browser's copy of its key.
  EXPECT_EQ(Get(again.port(), "/velmo-api/auth/me", {{"Cookie", session}}).status, 401);
  EXPECT_EQ(Get(again.port(), "/velmo-api/whoami", {{"Cookie", session}}).status, 401);
  // Logout without any cookie still answers and clears.
  Response bare = Get(again.port(), "/velmo-api/auth/logout", {}, "POST");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, R"({"ok":true})");
  EXPECT_EQ(setCookie(bare, "velmo_session"), "velmo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Other paths below the mount are the standard 404.
  Response other = Get(again.port(), "/velmo-api/auth/");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
}

TEST_F(SSO, LoginTowardsTheIdentityServerAndCallbackChecks) {
  auto env = ssoEnv();
  env["SSO_ENDPOINT"] = "http://127.0.0.1:9/idp";
  // The space here and the query in the redirect address below are there to test the escaping: the
  // expected location has "gw+client", and %3F, %3D and %26 for "?", "=" and "&".
  env["SSO_CLIENT_ID"] = "gw client";
  env["SSO_CLIENT_SECRET"] = "never-shown";
  env["SSO_REDIRECT_URL"] = "http://127.0.0.1:1/velmo-api/auth/callback?x=1&y=2";
  GatewayProcess gw(env);
  // The identity server is not reachable, yet the start must succeed.
  ASSERT_TRUE(gw.Start()) << gw.Log();

  Response login = Get(gw.port(), "/velmo-api/auth/login");
  EXPECT_EQ(login.status, 302);
  // The state is random, so it is read from the cookie and then required in the redirect; the two
  // must agree for a callback to pass.
  std::string state = cookieValue(setCookie(login, "velmo_sso_state"));
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{32}"))) << state;
  EXPECT_EQ(setCookie(login, "velmo_sso_state"),
            "velmo_sso_state=" + state + "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
  EXPECT_EQ(login.header("location"),
            "http://127.0.0.1:9/idp/login/oauth/authorize?client_id=gw+client&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2F"
            "velmo-api%2Fauth%2Fcallback%3Fx%3D1%26y%3D2&response_type=code&scope=read&state=" +
                state);

  const std::string cookie = "velmo_sso_state=" + state;
  struct Case {
    std::string target, cookie, reason;
    bool clears;
  };
  // The first three fail the state check: no cookie, another state, and a repeated parameter whose
  // first value is the wrong one. They must leave the cookie alone, so that the real callback can
  // still succeed. The last passes that check and lacks only the code, so the state cookie is
  // cleared.
  const Case cases[] = {
      {"/velmo-api/auth/callback?state=" + state + "&code=c", "", "state 校验失败", false},
      {"/velmo-api/auth/callback?state=other&code=c", cookie, "state 校验失败", false},
      {"/velmo-api/auth/callback?state=other&state=" + state + "&code=c", cookie, "state 校验失败", false},
      {"/velmo-api/auth/callback?state=" + state, cookie, "缺少 code", true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h;
    // An empty entry means no Cookie header at all, not an empty one.
    if (!c.cookie.empty()) h["Cookie"] = c.cookie;
    Response r = Get(gw.port(), c.target, h);
    EXPECT_EQ(r.status, 502) << c.target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "sso callback 失败: " + c.reason + "\n") << c.target;
    // setCookie gives "" when the answer sets no such cookie, so the same comparison also proves
    // that nothing was cleared.
    EXPECT_EQ(setCookie(r, "velmo_sso_state"),
              c.clears ? "velmo_sso_state=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax" : "")
        << c.target;
  }
  // The identity server cannot be reached: its error, the state cookie cleared.
  Response down = Get(gw.port(), "/velmo-api/auth/callback?state=" + state + "&code=the-code", {{"Cookie", cookie}});
  EXPECT_EQ(down.status, 502);
  // Only the beginning is compared, as the rest depends on how the connection failed. The code
  // must not appear in the answer.
  EXPECT_EQ(down.body.rfind("sso callback 失败: ", 0), 0u) << down.body;
  EXPECT_EQ(down.body.find("the-code"), std::string::npos);
  // Checked at the end, so that the log covers the start, the login and the failed callbacks.
  EXPECT_EQ(gw.Log().find("never-shown"), std::string::npos);
}

}  // namespace
}  // namespace velmo::testing
