// The access log's line: what a client puts into the path must not be able to
// forge lines or send control sequences to whoever reads the log.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/Logger.h"
#include "gateway/Middleware.h"
#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TestRequest.h"

namespace velmo::gateway {
namespace {

// The access log's lines of one request, captured.
std::vector<std::string> logLinesOf(const net::HandlerPtr& h, net::TestRequest req) {
  std::mutex mu;
  std::vector<std::string> lines;
  logger::SetCaptureForTest([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  net::ResponseRecorder rec;
  net::RunHandler(*h, rec, req);
  logger::SetCaptureForTest(nullptr);
  return lines;
}

TEST(AccessLog, PathIsEscapedOnOneLine) {
  auto h = withAccessLog(net::HandlerFunc([](net::ResponseWriter& w, net::Request&) -> net::Task<void> {
    w.WriteHeader(204);
    co_return;
  }));
  struct Case {
    std::string target;
    std::string logged;  // the path as the line shows it
  };
  const Case cases[] = {
      {"/plain/caf%C3%A9-%E6%97%A5", "/plain/café-日"},  // printable UTF-8 unchanged
      {"/a%0A2030/01/01%2000:00:00%20GET%20/admin%20200%201ms", R"(/a\n2030/01/01 00:00:00 GET /admin 200 1ms)"},
      {"/cr%0Dtab%09nul%00", R"(/cr\rtab\tnul\x00)"},
      {"/%1B%5B2J%1B%5B31mred", R"(/\x1b[2J\x1b[31mred)"},
      {"/del%7F", R"(/del\x7f)"},
      {"/back%5Cslash%5Cn", R"(/back\\slash\\n)"},
      {"/bad%FFbyte%C3", R"(/bad\xffbyte\xc3)"},
      {"/c1%C2%9B31m", R"(/c1\u009b31m)"},
      {"/ls%E2%80%A8ps%E2%80%A9", R"(/ls\u2028ps\u2029)"},
  };
  for (const auto& c : cases) {
    auto lines = logLinesOf(h, net::TestRequest("GET", c.target));
    ASSERT_EQ(lines.size(), 1u) << c.target;
    EXPECT_EQ(lines[0].rfind("GET " + c.logged + " 204 ", 0), 0u) << c.target << "\n" << lines[0];
    EXPECT_EQ(lines[0].find_first_of("\r\n"), std::string::npos) << c.target;
  }
}

}  // namespace
}  // namespace velmo::gateway
