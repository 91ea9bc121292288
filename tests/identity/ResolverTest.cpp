/*
 * Exercises the two resolvers that offer no login page and no routes of their own: one answers
 * with a fixed configured user, the other takes the user from request header fields. Each test
 * builds its resolver from settings, hands it requests made in memory and looks at the result of
 * Resolve. Success is compared as a whole User, so a field that should have stayed at its default
 * shows up too. Refusal is compared with the shared unauthorized error.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "identity/Errors.h"
#include "identity/HeaderResolver.h"
#include "identity/SingleResolver.h"

namespace velmo::identity {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields is a list of pairs rather than a map, so a name may occur twice and the order is the
// caller's. The cases about the first of two fields depend on both.
net::Request requestWith(const Fields& fields) {
  net::Request r;
  r.method = "GET";
  r.target = r.path = "/velmo-api/whoami";
  for (const auto& [name, value] : fields) r.header.insert(name, value);
  return r;
}

TEST(SingleResolver, AlwaysTheConfiguredUser) {
  auto res = NewSingle({.UID = "local", .Name = "\u672C\u5730\u7528\u6237"});
  EXPECT_EQ(res->LoginURL(), "");
  EXPECT_EQ(res->Routes(), nullptr);
  // The second request names another user in the default uid header and carries a session cookie;
  // neither may change the answer.
  for (const Fields& f : {Fields{}, Fields{{"X-PLX-UID", "mallory"}, {"Cookie", "velmo_session=x"}}}) {
    Result<User> u = res->Resolve(requestWith(f));
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, (User{.UID = "local", .Name = "\u672C\u5730\u7528\u6237"}));
  }
}

TEST(HeaderResolver, TakesTheFirstTrimmedValues) {
  struct Case {
    const char* what;
    Fields fields;
    std::string uid, name;  // uid empty: unauthorized
  };
  // Trimming touches the ends only, so "  alice smith \t" keeps its inner blank. The Unicode
  // blanks take several bytes in UTF-8, which a trim of single ASCII characters would leave in
  // place. The first uid field decides even when it is empty, and a name without a uid identifies
  // nobody.
  const Case cases[] = {
      {"blanks around a name", {{"X-PLX-UID", "  alice smith \t"}}, "alice smith", ""},
      {"lower-case field name", {{"x-plx-uid", "alice"}, {"x-plx-name", "Alice"}}, "alice", "Alice"},
      {"Unicode white space", {{"X-PLX-UID", "\u3000alice\u00A0"}, {"X-PLX-Name", "\u2003Alice Li\u0085"}},
       "alice", "Alice Li"},
      {"first of two uids", {{"X-PLX-UID", "first"}, {"X-Other", "x"}, {"X-PLX-UID", "second"}}, "first", ""},
      {"first of two names", {{"X-PLX-Name", "One"}, {"X-PLX-UID", "u"}, {"X-PLX-Name", "Two"}}, "u", "One"},
      {"no uid header", {{"X-PLX-Name", "Bob"}}, "", ""},
      {"blank uid", {{"X-PLX-UID", " \t\u3000"}, {"X-PLX-Name", "Bob"}}, "", ""},
      {"empty first uid wins over a later one", {{"X-PLX-UID", ""}, {"X-PLX-UID", "alice"}}, "", ""},
      {"no headers at all", {}, "", ""},
  };
  // Empty settings select the default names, X-PLX-UID and X-PLX-Name.
  auto res = NewHeader({});
  EXPECT_EQ(res->LoginURL(), "");
  EXPECT_EQ(res->Routes(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<User> u = res->Resolve(requestWith(c.fields));
    if (c.uid.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error(), ErrUnauthorized);  // the very sentinel
      EXPECT_EQ(u.error().Text(), "unauthorized");
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(*u, (User{.UID = c.uid, .Name = c.name}));
  }
}

// Configured names replace the defaults instead of adding to them: a request with only X-PLX-UID
// is refused here.
TEST(HeaderResolver, ReadsConfiguredHeaderNamesOnly) {
  auto res = NewHeader({.UIDHeader = "X-Forwarded-User", .NameHeader = "X-Forwarded-Name"});
  Result<User> u = res->Resolve(requestWith({{"X-PLX-UID", "wrong"}, {"x-forwarded-user", "bob"},
                                             {"X-PLX-Name", "Wrong"}, {"X-FORWARDED-NAME", "Bob"}}));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, (User{.UID = "bob", .Name = "Bob"}));
  EXPECT_FALSE(res->Resolve(requestWith({{"X-PLX-UID", "alice"}})).ok());

  // Only the empty setting falls back to the default.
  auto half = NewHeader({.NameHeader = "X-Display"});
  u = half->Resolve(requestWith({{"X-PLX-UID", "carol"}, {"X-Display", "Carol"}, {"X-PLX-Name", "Wrong"}}));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, (User{.UID = "carol", .Name = "Carol"}));
}

TEST(HeaderResolver, WithAProxySecretOnlyRequestsCarryingItCount) {
  auto res = NewHeader({.ProxySecret = "s3cret-of-the-proxy"});
  struct Case {
    const char* what;
    Fields fields;
    bool ok;
  };
  // The secret must match exactly. The wrong one has the right length and differs in its last
  // character, and unlike the uid it is not trimmed, so a leading blank refuses the request. Only
  // the first secret field counts.
  const Case cases[] = {
      {"the secret", {{"X-PLX-UID", "alice"}, {"X-Velmo-Proxy-Secret", "s3cret-of-the-proxy"}}, true},
      {"field name in another case", {{"x-velmo-proxy-secret", "s3cret-of-the-proxy"}, {"X-PLX-UID", "alice"}}, true},
      {"no secret", {{"X-PLX-UID", "alice"}}, false},
      {"empty secret", {{"X-PLX-UID", "alice"}, {"X-Velmo-Proxy-Secret", ""}}, false},
      {"wrong secret", {{"X-PLX-UID", "alice"}, {"X-Velmo-Proxy-Secret", "s3cret-of-the-proxx"}}, false},
      {"a prefix of it", {{"X-PLX-UID", "alice"}, {"X-Velmo-Proxy-Secret", "s3cret"}}, false},
      {"longer", {{"X-PLX-UID", "alice"}, {"X-Velmo-Proxy-Secret", "s3cret-of-the-proxy2"}}, false},
      {"with blanks", {{"X-PLX-UID", "alice"}, {"X-Velmo-Proxy-Secret", " s3cret-of-the-proxy"}}, false},
      {"only a later field holds it",
       {{"X-PLX-UID", "alice"}, {"X-Velmo-Proxy-Secret", "guess"}, {"X-Velmo-Proxy-Secret", "s3cret-of-the-proxy"}},
       false},
      {"the secret without a uid", {{"X-Velmo-Proxy-Secret", "s3cret-of-the-proxy"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<User> u = res->Resolve(requestWith(c.fields));
    // Must be an ASSERT: the branches below read the value or the error, and only the expected one
    // is there.
    ASSERT_EQ(u.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(u->UID, "alice");
    } else {
      // A bad secret and a missing uid give the same error, so the answer does not tell which
      // check failed.
      EXPECT_EQ(u.error(), ErrUnauthorized);
    }
  }
  // Without a secret the field is not looked at.
  EXPECT_TRUE(NewHeader({})->Resolve(requestWith({{"X-PLX-UID", "alice"}, {"X-Velmo-Proxy-Secret", "x"}})).ok());
}

}  // namespace
}  // namespace velmo::identity
