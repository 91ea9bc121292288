// The metrics listener through the real binary: the page after a known run of
// requests, starts and stops, read by the text format's rules; and that the
// page is served on the metrics address only, and nowhere without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "GatewayProcess.h"
#include "PrometheusText.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using Labels = PrometheusText::Labels;

// The TCP ports the process listens on, from its descriptors and the kernel's tables.
std::set<int> listeningPorts(int pid) {
  std::set<std::string> inodes;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    std::string link = fs::read_symlink(fd.path(), ec).string();
    if (!ec && link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && inodes.contains(inode))
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

PrometheusText scrape(int port) {
  Response res = Get(port, "/metrics");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  return PrometheusText(res.body);
}

std::string errorsOf(const PrometheusText& page) {
  std::string out;
  for (const auto& e : page.errors()) out += e + "\n";
  return out;
}

// The parser is the test's judge of the page: it must find what breaks the rules.
TEST(PrometheusText, FindsWhatBreaksTheFormat) {
  PrometheusText good(
      "# HELP a_total A help text.\n"
      "# TYPE a_total counter\n"
      "a_total{path=\"C:\\\\x\",say=\"\\\"hi\\\"\\n\",} 3\n"
      "# TYPE h histogram\n"
      "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1.5\nh_count 2\n");
  EXPECT_TRUE(good.errors().empty()) << errorsOf(good);
  EXPECT_EQ(good.Value("a_total", {{"path", "C:\\x"}, {"say", "\"hi\"\n"}}), 3);
  EXPECT_EQ(good.Type("h"), "histogram");

  const char* bad[] = {
      "a_total 1\n",                                                        // no TYPE line
      "a_total 1\n# TYPE a_total counter\n",                                // TYPE after the sample
      "# TYPE a counter\n# TYPE b counter\na 1\nb 1\na 2\n",                // family split
      "# TYPE a counter\na{x=\"1} 1\n",                                     // unterminated value
      "# TYPE a counter\na{x=\"\\t\"} 1\n",                                 // unknown escape
      "# TYPE a counter\na one\n",                                          // no number
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",  // not cumulative
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_count 1\n",              // no +Inf
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 3\n",           // +Inf differs from _count
  };
  for (const char* page : bad) EXPECT_FALSE(PrometheusText(page).errors().empty()) << page;
}

class Metrics : public ::testing::Test {
 protected:
  TempDir data;
};

// Header mode, with a launcher that fails for one user: two users' first
// requests, a path outside the API, a failed start and a refusal in its
// cool-down, an operator's stop, then an idle reap (the reaper ticks every
// 30 s at the least).
TEST_F(Metrics, AKnownSequenceInHeaderMode) {
  TempDir tools;  // outside the data root, which no backend sees
  const fs::path bin = tools.path / "zb-but-not-for-carol";
  std::ofstream(bin) << "#!/bin/sh\ncase \"$*\" in */users/carol/*) echo 'not for carol' >&2; exit 7;; esac\nexec '"
                     << ZB_BIN_PATH << "' \"$@\"\n";
  fs::permissions(bin, fs::perms::owner_all);
  const int portMin = FreePortRange(3);
  const int metricsPort = FreePort();
  GatewayProcess gw({{"VELMO_IDENTITY", "header"}, {"VELMO_BIN", bin.string()}, {"VELMO_DATA", data.path.string()},
                     {"VELMO_PORT_MIN", std::to_string(portMin)}, {"VELMO_PORT_MAX", std::to_string(portMin + 2)},
                     {"VELMO_IDLE_TTL", "1s"}, {"VELMO_ADMIN_TOKEN", "t0ken"}, {"VELMO_STATIC_DIR", ""},
                     {"VELMO_SANDBOX_READ", ZB_BIN_PATH},
                     {"VELMO_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  EXPECT_NE(gw.Log().find("velmo-serve: metrics http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"),
            std::string::npos)
      << gw.Log();
  EXPECT_EQ(listeningPorts(gw.pid()), (std::set<int>{gw.port(), metricsPort}));

  for (const std::string uid : {"alice", "bob"})
    ASSERT_EQ(Get(gw.port(), "/velmo-api/v1/echo", {{"X-PLX-UID", uid}}).status, 200) << uid << gw.Log();
  EXPECT_EQ(Get(gw.port(), "/nowhere").status, 404);
  EXPECT_EQ(Get(gw.port(), "/velmo-api/v1/echo", {{"X-PLX-UID", "carol"}}).status, 503);
  EXPECT_EQ(Get(gw.port(), "/velmo-api/v1/echo", {{"X-PLX-UID", "carol"}}).status, 503);  // cooling down
  EXPECT_EQ(Get(gw.port(), "/velmo-api/admin/stop?uid=bob", {{"Authorization", "Bearer t0ken"}}, "POST").status, 200);

  PrometheusText before = scrape(metricsPort);
  ASSERT_TRUE(before.errors().empty()) << errorsOf(before);
  EXPECT_EQ(before.Value("velmo_backends", {{"state", "running"}}), 1);  // alice
  EXPECT_EQ(before.Value("velmo_backends", {{"state", "down"}}), 1);     // carol
  EXPECT_EQ(before.Value("velmo_upstream_idle_connections"), 1);        // alice's; bob's went with him

  // The reaper stops alice's idle backend and drops carol's down entry.
  PrometheusText page = scrape(metricsPort);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (page.Value("velmo_backend_stops_total", {{"reason", "idle"}}) < 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    page = scrape(metricsPort);
  }
  ASSERT_TRUE(page.errors().empty()) << errorsOf(page);

  struct Want {
    std::string name;
    Labels labels;
    double value;
  };
  const Want wants[] = {
      {"velmo_requests_total", {{"class", "api"}, {"code", "200"}}, 2},
      {"velmo_requests_total", {{"class", "api"}, {"code", "503"}}, 2},
      {"velmo_requests_total", {{"class", "static"}, {"code", "404"}}, 1},
      {"velmo_requests_total", {{"class", "admin"}, {"code", "200"}}, 1},
      {"velmo_request_duration_seconds_count", {{"class", "api"}}, 4},
      {"velmo_request_duration_seconds_count", {{"class", "probe"}}, 0},
      {"velmo_proxy_errors_total", {}, 0},
      {"velmo_request_bodies_refused_total", {}, 0},
      {"velmo_backend_starts_total", {{"outcome", "ok"}}, 2},
      {"velmo_backend_starts_total", {{"outcome", "failed"}}, 1},
      {"velmo_backend_starts_total", {{"outcome", "cooldown"}}, 1},
      {"velmo_backend_start_duration_seconds_count", {}, 3},
      {"velmo_backend_starts_total", {{"outcome", "expired"}}, 0},
      {"velmo_backend_start_queue_wait_seconds_count", {}, 3},  // every start, not the refused one
      {"velmo_backend_start_queue", {{"state", "queued"}}, 0},
      {"velmo_backend_start_queue", {{"state", "running"}}, 0},
      {"velmo_backend_stops_total", {{"reason", "stop"}}, 1},
      {"velmo_backend_stops_total", {{"reason", "idle"}}, 1},
      {"velmo_backend_stops_total", {{"reason", "shutdown"}}, 0},
      {"velmo_backends", {{"state", "running"}}, 0},
      {"velmo_backends", {{"state", "starting"}}, 0},
      {"velmo_backends", {{"state", "down"}}, 0},
  };
  for (const Want& w : wants) {
    std::string labels;
    for (const auto& [k, v] : w.labels) labels += k + "=" + v + " ";
    EXPECT_EQ(page.Value(w.name, w.labels), w.value) << w.name << " " << labels;
  }
  // Every request counted once: the requests add up to the durations observed.
  double requests = 0;
  for (const auto& s : page.samples())
    if (s.name == "velmo_requests_total") requests += s.value;
  EXPECT_EQ(requests, 6);
  EXPECT_EQ(page.Type("velmo_requests_total"), "counter");
  EXPECT_EQ(page.Type("velmo_request_duration_seconds"), "histogram");
  EXPECT_EQ(page.Type("velmo_backends"), "gauge");
  EXPECT_EQ(page.Type("velmo_backend_start_queue_wait_seconds"), "histogram");
  EXPECT_GE(page.Value("velmo_backend_start_workers", {}), 1);
  EXPECT_EQ(page.Type("velmo_webhook_deliveries_total"), "");  // no webhook configured
  EXPECT_EQ(page.Type("velmo_sessions"), "");                  // not the sso mode

  // Only the metrics address serves the page, and only the page.
  Response publicAsk = Get(gw.port(), "/metrics");
  EXPECT_EQ(publicAsk.status, 404);
  EXPECT_EQ(publicAsk.body.find("velmo_"), std::string::npos);
  EXPECT_EQ(Get(metricsPort, "/velmo-api/healthz").status, 404);
  EXPECT_EQ(Get(metricsPort, "/metrics", {}, "POST").status, 405);

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
}

// A fixed upstream that does not answer: the proxy's own 502.
TEST_F(Metrics, ProxyErrorsWithAFixedUpstream) {
  const int metricsPort = FreePort();
  GatewayProcess gw({{"VELMO_UPSTREAM", "http://127.0.0.1:" + std::to_string(FreePort())},
                     {"VELMO_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  EXPECT_EQ(Get(gw.port(), "/velmo-api/x").status, 502);
  EXPECT_EQ(Get(gw.port(), "/velmo-api/healthz").status, 200);

  PrometheusText page = scrape(metricsPort);
  ASSERT_TRUE(page.errors().empty()) << errorsOf(page);
  EXPECT_EQ(page.Value("velmo_proxy_errors_total"), 1);
  EXPECT_EQ(page.Value("velmo_requests_total", {{"class", "api"}, {"code", "502"}}), 1);
  EXPECT_EQ(page.Value("velmo_requests_total", {{"class", "probe"}, {"code", "200"}}), 1);
  EXPECT_EQ(page.Type("velmo_backends"), "");  // nothing managed
  EXPECT_EQ(page.Value("velmo_upstream_idle_connections"), 0);
  // The server's limits have their numbers beside them.
  EXPECT_GT(page.Value("velmo_open_files"), 0);
  EXPECT_GT(page.Value("velmo_open_files_limit"), page.Value("velmo_open_files"));
  EXPECT_GE(page.Value("velmo_connections"), 1);  // this scrape's own
  EXPECT_EQ(page.Value("velmo_connections_refused_total", {{"reason", "descriptors"}}), 0);
  EXPECT_EQ(page.Value("velmo_request_headers_refused_total"), 0);
}

// Without VELMO_METRICS_ADDR nothing more listens, and the public address has no page.
TEST_F(Metrics, OffWithoutAnAddress) {
  GatewayProcess gw(std::map<std::string, std::string>{{"VELMO_UPSTREAM", "http://127.0.0.1:9"}, {"VELMO_STATIC_DIR", ""}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  EXPECT_EQ(listeningPorts(gw.pid()), std::set<int>{gw.port()});
  Response res = Get(gw.port(), "/metrics");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(gw.Log().find("metrics"), std::string::npos) << gw.Log();
}

}  // namespace
}  // namespace velmo::testing
