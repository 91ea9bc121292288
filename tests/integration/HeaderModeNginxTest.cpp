// The header mode behind a real front proxy: nginx authenticates two users with
// basic auth and sets the uid header; a client cannot choose its uid itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "GatewayProcess.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

std::string basic(const std::string& userPass) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : userPass) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(k[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(k[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return "Basic " + out;
}

class Nginx {
 public:
  Nginx(const fs::path& dir, int gatewayPort) : dir_(dir), port_(FreePort()) {
    std::ofstream(dir / "htpasswd") << "alice:{PLAIN}apw\nbob:{PLAIN}bpw\n";
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nuser root;\nerror_log " << (dir / "error.log").string() << ";\n"
        << "pid " << (dir / "nginx.pid").string() << ";\nevents {}\nhttp {\n"
        << "  access_log off;\n  client_body_temp_path " << dir.string() << ";\n"
        << "  proxy_temp_path " << dir.string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
        << "    location / {\n      auth_basic \"velmo\";\n"
        << "      auth_basic_user_file " << (dir / "htpasswd").string() << ";\n"
        << "      proxy_set_header X-PLX-UID $remote_user;\n"
        << "      proxy_set_header X-PLX-Name $remote_user;\n"
        << "      proxy_pass http://127.0.0.1:" << gatewayPort << ";\n    }\n  }\n}\n";
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool Start() {
    const char* bin = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : nullptr;
    if (!bin) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string conf = (dir_ / "nginx.conf").string(), prefix = dir_.string() + "/";
      ::execl(bin, "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (Get(port_, "/").status != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int port() const { return port_; }

 private:
  fs::path dir_;
  int port_;
  int pid_ = -1;
};

TEST(HeaderModeBehindNginx, EachUserReachesTheirOwnBackend) {
  TempDir tmp;
  const fs::path& dir = tmp.path;
  {
    int portMin = FreePort();
    GatewayProcess gw({{"VELMO_IDENTITY", "header"}, {"VELMO_BIN", ZB_BIN_PATH},
                       {"VELMO_DATA", (dir / "data").string()}, {"VELMO_PORT_MIN", std::to_string(portMin)},
                       {"VELMO_PORT_MAX", std::to_string(portMin + 20)}});
    ASSERT_TRUE(gw.Start()) << gw.Log();
    Nginx nginx(dir, gw.port());
    if (!nginx.Start()) GTEST_SKIP() << "nginx is not installed";

    auto uidOf = [&](const std::map<std::string, std::string>& headers) {
      Response res = Get(nginx.port(), "/velmo-api/whoami", headers);
      if (res.status != 200) return "HTTP " + std::to_string(res.status);
      return std::string(boost::json::parse(res.body).as_object()["uid"].as_string());
    };
    EXPECT_EQ(uidOf({{"Authorization", basic("alice:apw")}}), "alice");
    EXPECT_EQ(uidOf({{"Authorization", basic("bob:bpw")}}), "bob");
    // The client's own uid header is replaced by the front proxy.
    EXPECT_EQ(uidOf({{"Authorization", basic("bob:bpw")}, {"X-PLX-UID", "alice"}}), "bob");
    EXPECT_EQ(uidOf({{"X-PLX-UID", "alice"}}), "HTTP 401");  // nginx refuses without credentials

    Response a = Get(nginx.port(), "/velmo-api/v1/echo", {{"Authorization", basic("alice:apw")}});
    Response b = Get(nginx.port(), "/velmo-api/v1/echo", {{"Authorization", basic("bob:bpw")}});
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    auto ja = boost::json::parse(a.body).as_object(), jb = boost::json::parse(b.body).as_object();
    EXPECT_NE(ja["pid"].as_int64(), jb["pid"].as_int64());
    EXPECT_NE(std::string(ja["dataDir"].as_string()).find("/users/alice/"), std::string::npos);
    EXPECT_NE(std::string(jb["dataDir"].as_string()).find("/users/bob/"), std::string::npos);

    // Straight to the gateway without the header: 401.
    EXPECT_EQ(Get(gw.port(), "/velmo-api/v1/echo").status, 401);
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.WaitExit(20), 0);
  }
}

}  // namespace
}  // namespace velmo::testing
