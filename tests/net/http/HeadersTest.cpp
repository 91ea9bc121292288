#include "net/http/Headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmo::net {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs all(const Headers& h) {
  Pairs out;
  for (const auto& f : h) out.emplace_back(f.name_string(), f.value());
  return out;
}

// A set large enough to leave the block inside the object, with text that
// differs per field so that a field pointing at another's bytes shows.
Headers bigSet(int n) {
  Headers h;
  for (int i = 0; i < n; ++i) h.insert("X-Field-" + std::to_string(i), std::string(40, static_cast<char>('a' + i % 26)));
  return h;
}

void expectBigSet(const Headers& h, int n) {
  ASSERT_EQ(h.size(), static_cast<std::size_t>(n));
  int i = 0;
  for (const auto& f : h) {
    EXPECT_EQ(f.name_string(), "X-Field-" + std::to_string(i));
    EXPECT_EQ(f.value(), std::string(40, static_cast<char>('a' + i % 26)));
    ++i;
  }
}

// Names compare without regard to case, whether the name has a constant or
// not; values of one name keep their order among the others'.
TEST(Headers, LookupsIgnoreCaseAndKeepOrder) {
  Headers h;
  h.insert(http::field::content_type, "text/plain");
  h.insert("X-Multi", "a");
  h.insert("cache-control", "no-store");
  h.insert("x-multi", "b");
  h.insert(http::field::set_cookie, "Set-Cookie", "s=1");

  EXPECT_EQ(all(h), (Pairs{{"Content-Type", "text/plain"},
                          {"X-Multi", "a"},
                          {"cache-control", "no-store"},
                          {"x-multi", "b"},
                          {"Set-Cookie", "s=1"}}));
  EXPECT_EQ(h["CONTENT-TYPE"], "text/plain");
  EXPECT_EQ(h[http::field::cache_control], "no-store") << "a name added as text finds its constant";
  EXPECT_EQ(h.find("Cache-Control")->name(), http::field::cache_control);
  EXPECT_EQ(h["X-MULTI"], "a");
  EXPECT_EQ(h.count("X-Multi"), 2u);
  EXPECT_EQ(h.count("X-Mult"), 0u) << "a prefix is another name";
  EXPECT_EQ(h.find("X-Other"), h.end());
  EXPECT_EQ(h["X-Other"], "");
}

TEST(Headers, SetReplacesEveryValueAndEraseCounts) {
  Headers h;
  h.insert("X-Multi", "a");
  h.insert(http::field::vary, "Origin");
  h.insert("x-multi", "b");
  h.set("X-MULTI", "c");
  EXPECT_EQ(all(h), (Pairs{{"Vary", "Origin"}, {"X-MULTI", "c"}}));
  h.set(http::field::vary, "Accept");
  EXPECT_EQ(all(h), (Pairs{{"X-MULTI", "c"}, {"Vary", "Accept"}}));
  h.set(http::field::unknown, "x-multi", "e");  // the caller vouches the name has no constant
  EXPECT_EQ(all(h), (Pairs{{"Vary", "Accept"}, {"x-multi", "e"}}));
  h.insert("x-multi", "d");
  EXPECT_EQ(h.erase("x-multi"), 2u);
  EXPECT_EQ(h.erase(http::field::vary), 1u);
  EXPECT_EQ(h.erase("Vary"), 0u);
  EXPECT_TRUE(h.empty());
}

// Growing past the block inside the object, and replacing one field often,
// keep every live field intact.
TEST(Headers, GrowingAndRewritingKeepFieldsIntact) {
  Headers h = bigSet(60);
  expectBigSet(h, 60);

  Headers r;
  r.insert("X-Keep", "first");
  for (int i = 0; i < 1000; ++i) r.set("X-Counter", std::to_string(i) + std::string(100, 'x'));
  r.insert("X-Last", "last");
  EXPECT_EQ(all(r), (Pairs{{"X-Keep", "first"}, {"X-Counter", "999" + std::string(100, 'x')}, {"X-Last", "last"}}));
}

// Copies and moves own their bytes, whether the block is inside the object or not.
TEST(Headers, CopiesAndMovesAreIndependent) {
  for (int n : {2, 60}) {
    SCOPED_TRACE(n);
    Headers a = bigSet(n);
    Headers copy(a);
    Headers assigned;
    assigned.insert("X-Old", "gone");
    assigned = a;
    a.set("X-Field-0", "changed");
    a.clear();
    a.insert("X-Field-1", std::string(40, 'z'));
    expectBigSet(copy, n);
    expectBigSet(assigned, n);

    Headers moved(std::move(copy));
    expectBigSet(moved, n);
    Headers moveAssigned;
    moveAssigned.insert("X-Old", "gone");
    moveAssigned = std::move(moved);
    expectBigSet(moveAssigned, n);
    copy = bigSet(3);  // a moved-from set is usable
    expectBigSet(copy, 3);
  }
}

// The mark of a value known to be clean stays with its field through growth,
// copies and moves, and never shows in the value's length.
TEST(Headers, CleanMarksTravelWithTheirFields) {
  for (int n : {2, 60}) {
    SCOPED_TRACE(n);
    Headers a;
    for (int i = 0; i < n; ++i) {
      const std::string name = "X-Field-" + std::to_string(i);
      const std::string value = std::string(static_cast<std::size_t>(i % 7), 'v') + std::to_string(i);
      if (i % 2 == 0) {
        a.insertClean(http::field::unknown, name, value);
      } else {
        a.insert(name, value);
      }
    }
    auto check = [n](const Headers& h) {
      ASSERT_EQ(h.size(), static_cast<std::size_t>(n));
      int i = 0;
      for (const auto& f : h) {
        EXPECT_EQ(f.clean(), i % 2 == 0) << i;
        EXPECT_EQ(f.value(), std::string(static_cast<std::size_t>(i % 7), 'v') + std::to_string(i)) << i;
        ++i;
      }
    };
    check(a);
    Headers copy(a);
    check(copy);
    Headers moved(std::move(copy));
    check(moved);
    a.set("X-Other", "x");  // rewritten: the rest keep their marks
    a.erase("X-Other");
    check(a);
  }
}

// A cleared set is empty and fills again from the start, also after growing.
TEST(Headers, ClearedSetsStartOver) {
  Headers h = bigSet(60);
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.find("X-Field-0"), h.end());
  h.insert("Host", "a");
  EXPECT_EQ(all(h), (Pairs{{"Host", "a"}}));
  h.clearAndTrim(0);
  EXPECT_TRUE(h.empty());
  h = bigSet(60);
  expectBigSet(h, 60);
}

TEST(Headers, OversizedNamesAreNotKept) {
  Headers h;
  h.insert(std::string(70000, 'n'), "v");
  h.insert("X-Long-Value", std::string(70000, 'v'));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h["X-Long-Value"].size(), 70000u);
}

}  // namespace
}  // namespace velmo::net
