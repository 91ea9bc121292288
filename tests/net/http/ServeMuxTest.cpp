/*
 * Drives ServeMux with recorded requests to pin down which handler a path reaches and when the mux
 * answers by itself. Registered handlers write their own name and the path they saw, so the body
 * shows the choice, and a shared counter shows whether any of them ran. A path that needs
 * cleaning, or a subtree root without its slash, gets a 301 instead, and a path that matches
 * nothing gets a 404. Registration errors and the direct lookup through Match are covered at the
 * end.
 */
#include "net/http/ServeMux.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TestRequest.h"

namespace velmo::net {
namespace {

// Answers with its name and the path it saw, so a test can tell who served.
HandlerPtr named(std::string name, int* calls) {
  // The name is copied into the handler, but the counter is only pointed to, so the caller's int
  // must outlive every request served.
  return HandlerFunc([name, calls](ResponseWriter& w, Request& r) -> Task<void> {
    ++*calls;
    (void)co_await w.Write(name + " " + r.path);
  });
}

class ServeMuxTest : public ::testing::Test {
 protected:
  // Of the subtrees below "/", only "/velmo-api/auth/" has no exact pattern for its root, which
  // makes it the one that shows the redirect. "/" takes whatever no other pattern covers, so a
  // wrong match shows up as "static" rather than as a 404.
  void SetUp() override {
    for (auto [pattern, name] : {std::pair{"/velmo-api", "api-root"}, {"/velmo-api/", "api"},
                                 {"/velmo-api/healthz", "health"}, {"/velmo-api/healthz/ready", "ready"},
                                 {"/velmo-api/auth/", "auth"}, {"/velmo-api/admin/", "admin"},
                                 {"/velmo-api/admin", "admin-exact"}, {"/", "static"}})
      ASSERT_TRUE(mux.Handle(pattern, named(name, &calls)).ok()) << pattern;
  }

  // Each call has a fresh recorder, while the mux and the counter carry over between calls in one
  // test.
  ResponseRecorder serve(std::string_view method, std::string_view target) {
    TestRequest req(method, target);
    ResponseRecorder rec;
    RunHandler(mux, rec, req);
    return rec;
  }

  ServeMux mux;
  // Shared by all handlers of the fixture, so a single zero at the end of a test proves that none
  // of them ran.
  int calls = 0;
};

TEST_F(ServeMuxTest, MostSpecificPatternServes) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/velmo-api/healthz", "health /velmo-api/healthz"},
      {"/velmo-api/healthz/ready", "ready /velmo-api/healthz/ready"},
      {"/velmo-api/healthz/", "api /velmo-api/healthz/"},  // exact patterns do not cover a trailing "/"
      {"/velmo-api", "api-root /velmo-api"},                // exact root: no redirect
      {"/velmo-api/", "api /velmo-api/"},
      {"/velmo-api/users/x", "api /velmo-api/users/x"},
      {"/velmo-api/auth/", "auth /velmo-api/auth/"},
      {"/velmo-api/auth/login?next=/", "auth /velmo-api/auth/login"},  // longer subtree beats shorter
      {"/velmo-api/authx", "api /velmo-api/authx"},
      {"/velmo-api/admin", "admin-exact /velmo-api/admin"},  // an exact root suppresses the redirect
      {"/velmo-api-other", "static /velmo-api-other"},
      {"/", "static /"},
      {"/app/main.js", "static /app/main.js"},
      {"/a%2Fb", "static /a/b"},  // matched on the decoded path
  };
  // The expected body also fixes the path the handler sees: it is decoded, has no query, and keeps
  // the matched prefix.
  for (const auto& c : cases) {
    auto rec = serve("GET", c.target);
    EXPECT_EQ(rec.status(), 200) << c.target;
    EXPECT_EQ(rec.body(), c.body) << c.target;
  }
}

// A ".." removes the segment before it and is dropped at the root, so "/../../etc/passwd" becomes
// "/etc/passwd". Only literal slashes separate segments: in "/a%2Fb//c" the double slash collapses
// and "%2F" stays.
TEST_F(ServeMuxTest, UncleanPathsAndSubtreeRootsRedirect) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/velmo-api//healthz", "/velmo-api/healthz"},
      {"//velmo-api/healthz", "/velmo-api/healthz"},
      {"/velmo-api/x/../healthz", "/velmo-api/healthz"},
      {"/velmo-api/./healthz", "/velmo-api/healthz"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/.", "/a"},
      {"/a//b/", "/a/b/"},                        // trailing "/" kept
      {"/a//b?q=1&r=%20", "/a/b?q=1&r=%20"},      // query kept as sent
      {"/a%2Fb//c", "/a%2Fb/c"},                  // the client's escaping survives
      {"/%C3%BC//x", "/%C3%BC/x"},
      {"/%5Cevil.com//", "/%5Cevil.com/"},        // never a scheme-relative Location
      {"/velmo-api/auth", "/velmo-api/auth/"},     // subtree root without its "/"
      {"/velmo-api/auth?x=1", "/velmo-api/auth/?x=1"},
      {"/velmo-api/auth/..//auth", "/velmo-api/auth"},  // cleaning first; the next request gets the "/"
  };
  for (const auto& c : cases) {
    auto rec = serve("GET", c.target);
    EXPECT_EQ(rec.status(), 301) << c.target;
    EXPECT_EQ(rec.header("Location"), c.location) << c.target;
    EXPECT_EQ(rec.header("Content-Type"), "text/html; charset=utf-8") << c.target;
  }
  EXPECT_EQ(calls, 0) << "a redirect reaches no handler";
}

TEST_F(ServeMuxTest, RedirectBodyOnlyForGet) {
  auto get = serve("GET", "/a//b?q=1&r=%20");
  // The "&" of the query is escaped as "&amp;" because the target stands inside an HTML attribute
  // here.
  EXPECT_EQ(get.body(), "<a href=\"/a/b?q=1&amp;r=%20\">Moved Permanently</a>.\n");
  auto head = serve("HEAD", "/a//b");
  EXPECT_EQ(head.status(), 301);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");
  // A method other than GET and HEAD still gets the Location with its query, but neither a body
  // nor a Content-Type.
  auto post = serve("POST", "/velmo-api//x?y");
  EXPECT_EQ(post.status(), 301);
  EXPECT_EQ(post.header("Location"), "/velmo-api/x?y");
  EXPECT_EQ(post.header("Content-Type"), "");
  EXPECT_EQ(post.body(), "");
  EXPECT_EQ(calls, 0);
}

TEST(ServeMux, NoMatchIsPlainTextNotFound) {
  ServeMux mux;
  int calls = 0;
  ASSERT_TRUE(mux.Handle("/velmo-api/", named("api", &calls)).ok());
  // Without a "/" pattern nothing catches these. "/velmo-api-x" shares the letters of the pattern
  // but not its final slash, so it lies outside the subtree.
  for (const char* target : {"/", "/index.html", "/velmo-api-x", "/velmo"}) {
    TestRequest req("GET", target);
    ResponseRecorder rec;
    RunHandler(mux, rec, req);
    EXPECT_EQ(rec.status(), 404) << target;
    EXPECT_EQ(rec.body(), "404 page not found\n");
    EXPECT_EQ(rec.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(calls, 0);
}

TEST(ServeMux, RejectsBadPatterns) {
  ServeMux mux;
  int calls = 0;
  ASSERT_TRUE(mux.Handle("/a/", named("a", &calls)).ok());
  ASSERT_TRUE(mux.Handle("/a", named("a", &calls)).ok());  // exact and subtree are different patterns
  // Both patterns are taken by now, so the second registration of each must fail.
  EXPECT_FALSE(mux.Handle("/a/", named("again", &calls)).ok());
  EXPECT_FALSE(mux.Handle("/a", named("again", &calls)).ok());
  EXPECT_FALSE(mux.Handle("", named("x", &calls)).ok());
  EXPECT_FALSE(mux.Handle("a/", named("x", &calls)).ok());
  // Requests for unclean paths are redirected before they are matched, so a pattern with "//" or
  // ".." could never serve.
  EXPECT_FALSE(mux.Handle("/x//y", named("x", &calls)).ok());
  EXPECT_FALSE(mux.Handle("/x/../y", named("x", &calls)).ok());
  EXPECT_FALSE(mux.Handle("/x", nullptr).ok());
}

TEST(ServeMux, MatchPicksLikeServe) {
  ServeMux mux;
  int calls = 0;
  // The test keeps its own pointers so that it can compare the addresses Match returns with the
  // handlers it registered.
  auto root = named("root", &calls), sub = named("sub", &calls), exact = named("exact", &calls);
  ASSERT_TRUE(mux.Handle("/", root).ok());
  ASSERT_TRUE(mux.Handle("/s/", sub).ok());
  ASSERT_TRUE(mux.Handle("/s/e", exact).ok());
  EXPECT_EQ(mux.Match("/s/e"), exact.get());
  EXPECT_EQ(mux.Match("/s/e/"), sub.get());
  EXPECT_EQ(mux.Match("/s/"), sub.get());
  // No handler is reported although "/" would cover the path, so a null result does not by itself
  // mean a 404.
  EXPECT_EQ(mux.Match("/s"), nullptr);  // redirected to "/s/"
  EXPECT_EQ(mux.Match("/t"), root.get());
}

}  // namespace
}  // namespace velmo::net
