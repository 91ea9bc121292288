#include "net/proxy/ProxyRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::net {
namespace {

std::vector<std::string> valuesOf(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : h)
    if (beast::iequals(f.name_string(), name)) out.emplace_back(f.value());
  return out;
}

// The forwarding fields are set, never added beside ones already there (a
// rewrite may have set them first), whatever else the request carries.
TEST(ProxyRequest, SetXForwardedReplacesWhatIsThere) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;  // the outgoing fields before
    std::string remoteAddr;
    bool tls;
    std::vector<std::string> forFor, forHost, forProto;
  };
  const std::vector<Case> cases = {
      {"no fields", {}, "10.0.0.7:4242", false, {"10.0.0.7"}, {"example.test"}, {"http"}},
      {"named fields only", {{"Accept", "*/*"}}, "[::1]:80", true, {"::1"}, {"example.test"}, {"https"}},
      {"set before",
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-Host", "old"}, {"X-Forwarded-Proto", "gopher"}},
       "10.0.0.7:4242",
       false,
       {"10.0.0.7"},
       {"example.test"},
       {"http"}},
      {"other nameless field", {{"X-Trace", "1"}}, "10.0.0.7:4242", false, {"10.0.0.7"}, {"example.test"}, {"http"}},
      {"peer without a port drops X-Forwarded-For", {{"x-forwarded-for", "1.2.3.4"}}, "10.0.0.7", false, {},
       {"example.test"}, {"http"}},
      {"peer without a port, nothing there", {}, "10.0.0.7", false, {}, {"example.test"}, {"http"}},
  };
  for (const Case& c : cases) {
    Request in;
    in.host = "example.test";
    in.remoteAddr = c.remoteAddr;
    in.tls = c.tls;
    ProxyRequest pr{in};
    for (const auto& [n, v] : c.fields) pr.header.insert(n, v);
    pr.SetXForwarded();
    EXPECT_EQ(valuesOf(pr.header, "X-Forwarded-For"), c.forFor) << c.name;
    EXPECT_EQ(valuesOf(pr.header, "X-Forwarded-Host"), c.forHost) << c.name;
    EXPECT_EQ(valuesOf(pr.header, "X-Forwarded-Proto"), c.forProto) << c.name;
  }
}

// A Host with a line break (a handler's own request; a parsed one has none)
// is not taken as safe to send as it is: the field carries no clean mark.
TEST(ProxyRequest, ForwardedValuesWithLineBreaksAreNotMarkedClean) {
  Request in;
  in.host = "evil\r\nX-Injected: 1";
  in.remoteAddr = "10.0.0.7:4242";
  ProxyRequest pr{in};
  pr.SetXForwarded();
  for (const auto& f : pr.header) {
    if (beast::iequals(f.name_string(), "X-Forwarded-Host")) {
      EXPECT_FALSE(f.clean());
    } else {
      EXPECT_TRUE(f.clean()) << f.name_string();
    }
  }
}

}  // namespace
}  // namespace velmo::net
