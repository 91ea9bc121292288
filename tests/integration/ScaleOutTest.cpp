// Scale-out: two gateways in the header mode behind one nginx that hashes on the
// authenticated user (the layout of docs/SCALE-OUT.md). Each user sticks to one
// gateway and so to one backend; the gateways together run one backend per user;
// when a gateway leaves, its users move to the one that remains.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "BackendPids.h"
#include "GatewayProcess.h"
#include "NginxProcess.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kGateways = 2;
constexpr int kPortsEach = 20;
constexpr const char* kAdminToken = "scale-out-admin-token";
constexpr const char* kProxySecret = "scale-out-proxy-secret";
// The first six users are always used; the others only until both gateways
// have users (the hash places users by the gateways' addresses, which differ
// from run to run).
const std::vector<std::string> kUsers = {"ana", "ben", "cleo", "dev", "eli", "fay", "gus", "hal",
                                         "ivy", "jon", "kai", "lea", "max", "nia", "oto", "pia"};
constexpr std::size_t kMinUsers = 6;

// Where one request of a user landed, as the stand-in backend's echo says.
struct Landing {
  int gateway = -1;
  long pid = 0;  // the backend process that answered, as this test sees it
  std::string dataDir;
  bool operator==(const Landing&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Landing& l) {
  return os << "{gateway " << l.gateway << ", pid " << l.pid << ", " << l.dataDir << "}";
}

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NginxProcess::Binary().empty()) GTEST_SKIP() << "nginx is not installed";
    const int ports = FreePortRange(kGateways * kPortsEach);
    ASSERT_GT(ports, 0);
    std::string servers;
    for (int i = 0; i < kGateways; ++i) {
      // Each gateway: its own data root and its own run of backend ports.
      dataRoot_[i] = tmp_.path / ("gateway" + std::to_string(i)) / "data";
      const int min = ports + i * kPortsEach;
      gw_[i] = std::make_unique<GatewayProcess>(std::map<std::string, std::string>{
          {"VELMO_IDENTITY", "header"}, {"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", dataRoot_[i].string()},
          {"VELMO_PORT_MIN", std::to_string(min)}, {"VELMO_PORT_MAX", std::to_string(min + kPortsEach - 1)},
          {"VELMO_ADMIN_TOKEN", kAdminToken}, {"VELMO_PROXY_SECRET", kProxySecret}});
      ASSERT_TRUE(gw_[i]->Start()) << gw_[i]->Log();
      servers += "    server 127.0.0.1:" + std::to_string(gw_[i]->port()) + ";\n";
    }
    std::ofstream htpasswd(tmp_.path / "htpasswd");
    for (const auto& u : kUsers) htpasswd << u << ":{PLAIN}pw-" << u << "\n";
    htpasswd.close();
    // The configuration of docs/SCALE-OUT.md, without TLS.
    nginx_ = std::make_unique<NginxProcess>(
        tmp_.path,
        "  map $http_upgrade $connection_upgrade {\n    default upgrade;\n    '' '';\n  }\n"
        "  upstream velmo_gateways {\n    hash $remote_user consistent;\n" + servers + "    keepalive 32;\n  }\n",
        "    auth_basic \"velmo\";\n"
        "    auth_basic_user_file " + (tmp_.path / "htpasswd").string() + ";\n"
        "    location /velmo-api/admin/ {\n      return 403;\n    }\n"
        "    location / {\n"
        "      proxy_pass http://velmo_gateways;\n"
        "      proxy_http_version 1.1;\n"
        "      proxy_set_header Host $host;\n"
        "      proxy_set_header Upgrade $http_upgrade;\n"
        "      proxy_set_header Connection $connection_upgrade;\n"
        "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        "      proxy_set_header X-Forwarded-Proto $scheme;\n"
        "      proxy_set_header X-PLX-UID $remote_user;\n"
        "      proxy_set_header X-PLX-Name $remote_user;\n"
        "      proxy_set_header X-Velmo-Proxy-Secret \"" + std::string(kProxySecret) + "\";\n"
        "      proxy_set_header Authorization \"\";\n"
        "      proxy_buffering off;\n"
        "      proxy_request_buffering off;\n"
        "      client_max_body_size 0;\n"
        "      proxy_read_timeout 1h;\n"
        "    }\n");
    ASSERT_TRUE(nginx_->Start()) << nginx_->ErrorLog();
  }

  void TearDown() override {
    if (nginx_) nginx_->Stop();
    // SIGTERM, so that each gateway stops its own backends.
    for (auto& gw : gw_) {
      if (!gw || stopped_.count(gw.get())) continue;
      gw->Signal(SIGTERM);
      EXPECT_EQ(gw->WaitExit(30), 0) << gw->Log();
    }
  }

  void StopGateway(int i) {
    gw_[i]->Signal(SIGTERM);
    ASSERT_EQ(gw_[i]->WaitExit(30), 0) << gw_[i]->Log();
    stopped_.insert(gw_[i].get());
  }

  // One request of `user` through nginx.
  Landing Echo(const std::string& user) {
    Response res = Get(nginx_->port(), "/velmo-api/v1/echo", {{"Authorization", BasicAuth(user, "pw-" + user)}});
    EXPECT_EQ(res.status, 200) << user << ": " << res.body;
    boost::json::object echo = ParseObject(res.body);
    Landing l;
    l.pid = BackendOfEcho(echo).host;
    EXPECT_GT(l.pid, 0) << user << ": no backend process gave " << res.body;
    if (auto* dir = echo.if_contains("dataDir"); dir && dir->is_string()) l.dataDir = dir->as_string().c_str();
    for (int i = 0; i < kGateways; ++i)
      if (l.dataDir == (dataRoot_[i] / "users" / user / "server-data").string()) l.gateway = i;
    EXPECT_NE(l.gateway, -1) << user << " landed in no gateway's data root: " << l.dataDir;
    return l;
  }

  // The first request of each user, six at least, and more until both gateways have users.
  std::map<std::string, Landing> Spread() {
    std::map<std::string, Landing> where;
    std::set<int> used;
    for (const auto& u : kUsers) {
      if (where.size() >= kMinUsers && used.size() == kGateways) break;
      where[u] = Echo(u);
      used.insert(where[u].gateway);
    }
    EXPECT_EQ(used.size(), static_cast<std::size_t>(kGateways)) << "every user landed on one gateway";
    return where;
  }

  // The users whose backends gateway i reports (admin API, asked directly),
  // with their backend processes (Landing::pid).
  std::map<std::string, long> Backends(int i) {
    Response res = Get(gw_[i]->port(), "/velmo-api/admin/statuses",
                       {{"Authorization", std::string("Bearer ") + kAdminToken}});
    EXPECT_EQ(res.status, 200) << res.body;
    std::map<std::string, long> out;
    boost::json::object st = ParseObject(res.body);
    if (auto* users = st.if_contains("users"); users && users->is_object())
      for (const auto& [uid, s] : users->as_object()) {
        EXPECT_TRUE(s.as_object().at("running").as_bool()) << uid;
        out[std::string(uid)] = BackendOfStatus(static_cast<int>(s.as_object().at("pid").as_int64())).host;
      }
    return out;
  }

  // The user directories in gateway i's data root.
  std::set<std::string> UserDirs(int i) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dataRoot_[i] / "users", ec)) out.insert(e.path().filename());
    return out;
  }

  TempDir tmp_;  // first: outlives the processes whose files it holds
  std::array<fs::path, kGateways> dataRoot_;
  std::array<std::unique_ptr<GatewayProcess>, kGateways> gw_;
  std::set<GatewayProcess*> stopped_;
  std::unique_ptr<NginxProcess> nginx_;
};

TEST_F(ScaleOut, EachUserStaysOnOneGatewayAndOneBackend) {
  std::map<std::string, Landing> where = Spread();
  ASSERT_GE(where.size(), kMinUsers);

  // Repeated requests, users interleaved in varying order: always the same place.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> order;
    for (const auto& [u, l] : where) order.push_back(u);
    std::rotate(order.begin(), order.begin() + round * 2 % order.size(), order.end());
    if (round % 2) std::reverse(order.begin(), order.end());
    for (const auto& u : order) EXPECT_EQ(Echo(u), where[u]) << u << " in round " << round;
  }

  // Together the gateways run exactly one backend per user, the one that answered.
  std::map<std::string, long> all;
  for (int i = 0; i < kGateways; ++i) {
    std::set<std::string> mine;
    for (const auto& [u, l] : where)
      if (l.gateway == i) mine.insert(u);
    std::map<std::string, long> backends = Backends(i);
    std::set<std::string> listed;
    for (const auto& [u, pid] : backends) {
      listed.insert(u);
      EXPECT_TRUE(all.emplace(u, pid).second) << u << " has a backend on two gateways";
      EXPECT_EQ(pid, where[u].pid) << u;
    }
    EXPECT_EQ(listed, mine) << "gateway " << i;
    EXPECT_EQ(UserDirs(i), mine) << "gateway " << i;
  }
  EXPECT_EQ(all.size(), where.size());

  // The admin API is not reachable through the front proxy.
  EXPECT_EQ(Get(nginx_->port(), "/velmo-api/admin/statuses",
                {{"Authorization", BasicAuth("ana", "pw-ana")}}).status,
            403);
}

TEST_F(ScaleOut, UsersOfAGatewayThatLeavesMoveToTheOther) {
  std::map<std::string, Landing> before = Spread();
  std::set<long> leavingPids;
  for (const auto& [u, l] : before)
    if (l.gateway == 1) leavingPids.insert(l.pid);
  ASSERT_FALSE(leavingPids.empty());

  // Gateway 1 leaves: it stops its backends on the way out.
  StopGateway(1);
  for (long pid : leavingPids) EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "backend " << pid << " still runs";

  // Its users now land on gateway 0 with a new backend and a new data directory
  // (the old one stays behind in gateway 1's data root); gateway 0's own users
  // keep theirs. Again and again the same.
  std::map<std::string, Landing> after;
  for (int round = 0; round < 2; ++round)
    for (const auto& [u, l] : before) {
      Landing now = Echo(u);
      EXPECT_EQ(now.gateway, 0) << u;
      if (l.gateway == 0) {
        EXPECT_EQ(now, l) << u;
      }
      if (round == 0) after[u] = now;
      EXPECT_EQ(now, after[u]) << u;
    }
  std::map<std::string, long> backends = Backends(0);
  EXPECT_EQ(backends.size(), before.size());
  for (const auto& [u, l] : before) {
    EXPECT_EQ(backends[u], after[u].pid) << u;
    if (l.gateway == 1) {
      EXPECT_TRUE(fs::is_directory(l.dataDir)) << l.dataDir;
    }
  }
}

}  // namespace
}  // namespace velmo::testing
