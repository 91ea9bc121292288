/*
 * Runs ParseHostPort over two tables, one of texts it must split into host, optional port and
 * bracketed host, the other of texts it must refuse with an exact message.
 */
#include "net/url/HostPort.h"

#include <gtest/gtest.h>

namespace velmo::net {
namespace {

TEST(ParseHostPort, TakesAddressesApart) {
  struct Case {
    const char* text;
    const char* host;
    int port;  // -1: none
    // The host as it stands before a ":port": "::1" comes back as "[::1]", while a name or an IPv4
    // address stays bare.
    const char* bracketed;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1"},
      {"localhost:80", "localhost", 80, "localhost"},
      {"Example.COM:443", "Example.COM", 443, "Example.COM"},
      {"localhost", "localhost", -1, "localhost"},
      {"localhost:", "localhost", -1, "localhost"},
      {"[::1]:8080", "::1", 8080, "[::1]"},
      {"[::1]", "::1", -1, "[::1]"},
      {"[2001:db8::1]:65535", "2001:db8::1", 65535, "[2001:db8::1]"},
      {"[fe80::1%eth0]:9", "fe80::1%eth0", 9, "[fe80::1%eth0]"},
      {"127.0.0.1:0", "127.0.0.1", 0, "127.0.0.1"},
  };
  for (const Case& tc : cases) {
    Result<HostPort> hp = ParseHostPort(tc.text);
    // ASSERT rather than EXPECT, since the lines below read the value, which a failed parse does
    // not have.
    ASSERT_TRUE(hp) << tc.text << ": " << hp.error().Text();
    EXPECT_EQ(hp->host, tc.host) << tc.text;
    EXPECT_EQ(hp->port ? int(*hp->port) : -1, tc.port) << tc.text;
    EXPECT_EQ(hp->bracketed, tc.bracketed) << tc.text;
  }
}

TEST(ParseHostPort, RefusesWhatIsNoHostAndPort) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 65536 is one above the highest port, 65535.
  const Case cases[] = {
      {"", "invalid address \"\": no host"},
      {":8080", "invalid address \":8080\": no host"},
      {"host:http", "invalid port in address \"host:http\""},
      {"host:65536", "invalid port in address \"host:65536\""},
      {"host:-1", "invalid port in address \"host:-1\""},
      {"[::1]:x", "invalid port in address \"[::1]:x\""},
      {"[fe80::1%eth0]:x", "invalid port in address \"[fe80::1%eth0]:x\""},
      // A bare IPv6 address is no host:port.
      {"::1", "invalid address \"::1\""},
      {"::1:17400", "invalid address \"::1:17400\""},
      {"a:b:80", "invalid address \"a:b:80\""},
      {"[::1", "invalid address \"[::1\""},
      {"[::1]x", "invalid address \"[::1]x\""},
      {"[]:80", "invalid address \"[]:80\""},
      {"[not-ip]:80", "invalid address \"[not-ip]:80\""},
      {"[zz%eth0]:80", "invalid address \"[zz%eth0]:80\""},
      {"[v1.x]:80", "invalid address \"[v1.x]:80\""},
      {"user@host:80", "invalid address \"user@host:80\""},
      {"host/x:80", "invalid address \"host/x:80\""},
      {"host :80", "invalid address \"host :80\""},
  };
  for (const Case& tc : cases) {
    Result<HostPort> hp = ParseHostPort(tc.text);
    // The message is built only when the assertion fails, so hp->host is read only if there is a
    // value.
    ASSERT_FALSE(hp) << tc.text << " parsed as " << hp->host;
    EXPECT_EQ(hp.error().Text(), tc.error) << tc.text;
  }
}

}  // namespace
}  // namespace velmo::net
