/*
 * Runs StripPrefix around a small inner handler and inspects the request that handler receives.
 * The prefix must vanish from the path, the raw path and the target alike, while the query and
 * body carry over and the caller's request stays as it was. When the prefix does not match, the
 * inner handler must not run and the answer is a plain text 404.
 */
#include "net/http/StripPrefix.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TestRequest.h"

namespace velmo::net {
namespace {

// rawPath is filled only when the default escaping of path would not give back what was sent.
// "/caf%C3%A9" is the default form, so it stays empty; "/~x" would be written without an escape,
// so "/%7Ex" is kept. A path equal to the prefix leaves an empty path, not "/".
TEST(StripPrefix, HandsOnAStrippedCopy) {
  struct Case {
    const char* target;
    const char* path;
    const char* rawPath;
    const char* innerTarget;
  } cases[] = {
      {"/velmo-api/auth/login", "/login", "", "/login"},
      {"/velmo-api/auth/login?next=%2Fx", "/login", "", "/login?next=%2Fx"},
      {"/velmo-api/auth/", "/", "", "/"},
      {"/velmo-api/auth", "", "", ""},
      {"/velmo-api/auth/a%2Fb", "/a/b", "/a%2Fb", "/a%2Fb"},  // the escaped "/" stays escaped
      {"/velmo-api/auth/caf%C3%A9?q", "/caf\xC3\xA9", "", "/caf%C3%A9?q"},
      {"/velmo-api/auth/%7Ex", "/~x", "/%7Ex", "/%7Ex"},  // a non-standard escaping is kept
  };
  for (const auto& c : cases) {
    std::optional<Request> seen;
    auto h = StripPrefix("/velmo-api/auth", HandlerFunc([&](ResponseWriter& w, Request& r) -> Task<void> {
                           // Copied so that the fields can be checked after the handler has
                           // finished.
                           seen = r;
                           (void)co_await w.Write("ok");
                         }));
    TestRequest req("GET", c.target);
    // Taken before the run, so any change to the caller's request shows in the comparisons below.
    Request before = req;
    ResponseRecorder rec;
    RunHandler(*h, rec, req);
    ASSERT_TRUE(seen.has_value()) << c.target;
    EXPECT_EQ(seen->path, c.path) << c.target;
    EXPECT_EQ(seen->rawPath, c.rawPath) << c.target;
    EXPECT_EQ(seen->target, c.innerTarget) << c.target;
    EXPECT_EQ(seen->rawQuery, before.rawQuery) << c.target;
    EXPECT_EQ(seen->body, before.body) << "the copy shares the body";
    EXPECT_EQ(req->path, before.path) << "original untouched";
    EXPECT_EQ(req->rawPath, before.rawPath);
    EXPECT_EQ(req->target, before.target);
    EXPECT_EQ(rec.body(), "ok");
  }
}

TEST(StripPrefix, PathsOutsideThePrefixAreNotFound) {
  const char* targets[] = {
      "/velmo-api/other",
      "/velmo-api/aut",
      "/",
      // The decoded path begins with the prefix, the path as sent does not.
      "/velmo-api%2Fauth/login",
      "/velmo-api/%61uth/login",
  };
  for (const char* target : targets) {
    // The status alone would not prove that the inner handler was skipped, since it could have run
    // before the 404 was written.
    bool called = false;
    auto h = StripPrefix("/velmo-api/auth", HandlerFunc([&](ResponseWriter&, Request&) -> Task<void> {
                           called = true;
                           co_return;
                         }));
    TestRequest req("GET", target);
    ResponseRecorder rec;
    RunHandler(*h, rec, req);
    EXPECT_FALSE(called) << target;
    EXPECT_EQ(rec.status(), 404) << target;
    EXPECT_EQ(rec.body(), "404 page not found\n") << target;
    EXPECT_EQ(rec.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace velmo::net
