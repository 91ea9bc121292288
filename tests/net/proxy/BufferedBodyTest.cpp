#include "net/proxy/BufferedBody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/RunHandler.h"
#include "net/proxy/SpillBudget.h"
#include "net/proxy/SpillFile.h"

namespace velmo::net {
namespace {

namespace fs = std::filesystem;
using velmo::testing::TempDir;

// Bytes that differ from position to position, so that a piece read back in
// the wrong place or twice shows.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// This process's descriptors open on a file in dir (by the name the kernel
// keeps for it, "(deleted)" once unlinked).
std::vector<int> fdsInto(const fs::path& dir) {
  std::vector<int> out;
  const std::string prefix = fs::canonical(dir).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(prefix)) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

bool isEmptyDir(const fs::path& dir) { return fs::is_empty(dir); }

// Fills body with data, taking room in pieces of the given sizes in turn.
Error fill(BufferedBody& body, std::string_view data, const std::vector<std::size_t>& pieces) {
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    net::asio::mutable_buffer room = body.Prepare(pieces[i % pieces.size()]);
    std::size_t n = std::min(room.size(), data.size() - at);
    std::memcpy(room.data(), data.data() + at, n);
    at += n;
    if (Error err = body.Commit(n)) return err;
  }
  return Error();
}

// Reads body to its end in pieces of the given sizes in turn.
std::string drain(BufferedBody& body, const std::vector<std::size_t>& pieces) {
  std::string out;
  std::vector<char> buf(1 << 17);
  for (std::size_t i = 0;; ++i) {
    Result<std::size_t> n = net::RunTask(body.Read(net::asio::buffer(buf.data(), pieces[i % pieces.size()])));
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(BufferedBody, ReadsBackTheExactBytesBelowAtAndAboveTheSpillThreshold) {
  constexpr std::int64_t kThreshold = 100000;
  constexpr std::size_t kChunk = BufferedBody::kFileChunk;
  struct Case {
    std::size_t size;
    bool spills;
  };
  const Case cases[] = {
      {0, false},
      {1, false},
      {kThreshold - 1, false},
      {kThreshold, false},
      {kThreshold + 1, false},              // past it, but less than one file piece: kept staged
      {kThreshold + kChunk, true},          // exactly one piece in the file, nothing staged
      {kThreshold + kChunk + 1, true},      // one piece in the file, one byte staged
      {kThreshold + 5 * kChunk + 4321, true},
  };
  const std::vector<std::size_t> writes = {7, 4093, 65537, 1, 100003};
  const std::vector<std::size_t> reads = {1, 13, 4099, 70001, 65536, 3};
  for (const Case& tc : cases) {
    TempDir dir;
    const std::string data = pattern(tc.size);
    std::optional<BufferedBody> body;
    body.emplace(kThreshold, dir.path().string());
    Error err = fill(*body, data, writes);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(body->size(), static_cast<std::int64_t>(tc.size));
    EXPECT_EQ(body->spilled(), tc.spills) << tc.size;
    // The file is open, yet the directory never shows it.
    EXPECT_EQ(fdsInto(dir.path()).size(), tc.spills ? 1u : 0u) << tc.size;
    EXPECT_TRUE(isEmptyDir(dir.path())) << tc.size;

    const std::string back = drain(*body, reads);
    EXPECT_EQ(back.size(), data.size()) << tc.size;
    EXPECT_TRUE(back == data) << "bytes differ for a body of " << tc.size;
    EXPECT_TRUE(fdsInto(dir.path()).empty()) << "the file stays open once read back, size " << tc.size;
    body.reset();
    EXPECT_TRUE(fdsInto(dir.path()).empty()) << tc.size;
    EXPECT_TRUE(isEmptyDir(dir.path())) << tc.size;
  }
}

TEST(BufferedBody, ADiscardedBodyClosesItsFile) {
  TempDir dir;
  {
    BufferedBody body(0, dir.path().string());
    ASSERT_FALSE(fill(body, pattern(3 * BufferedBody::kFileChunk), {BufferedBody::kFileChunk}));
    EXPECT_EQ(fdsInto(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(fdsInto(dir.path()).empty());
  EXPECT_TRUE(isEmptyDir(dir.path()));
}

TEST(BufferedBody, FailsWhenTheFileCannotBeMade) {
  TempDir dir;
  const std::string missing = (dir.path() / "no" / "such").string();
  BufferedBody body(10, missing);
  // What fits below the threshold and in the first file piece needs no file yet.
  Error err = fill(body, pattern(10 + BufferedBody::kFileChunk - 1), {4096});
  ASSERT_FALSE(err) << err.Text();
  net::asio::mutable_buffer room = body.Prepare(1);
  ASSERT_EQ(room.size(), 1u);
  err = body.Commit(1);
  EXPECT_EQ(err.Text(), "create temporary file in " + missing + ": No such file or directory");
}

TEST(SpillBudget, CapsTheTotalAndEachOwnerAndForgetsOwnersWithNothing) {
  SpillBudget b(100, 40);
  EXPECT_TRUE(b.Take("ann", 40));
  EXPECT_FALSE(b.Take("ann", 1));  // ann's cap
  EXPECT_TRUE(b.Take("bob", 40));
  EXPECT_FALSE(b.Take("cy", 21));  // the total's
  EXPECT_TRUE(b.Take("cy", 20));
  EXPECT_FALSE(b.Take("", 1));     // no owner: the total alone, spent
  b.Give("ann", 40);
  EXPECT_EQ(b.usedBy("ann"), 0);
  EXPECT_TRUE(b.Take("", 40));
  EXPECT_EQ(b.used(), 100);
  b.Give("", 40);
  b.Give("bob", 40);
  b.Give("cy", 20);
  EXPECT_EQ(b.used(), 0);

  SpillBudget open(0, 0);  // no caps
  EXPECT_TRUE(open.Take("ann", std::int64_t{1} << 40));
}

TEST(BufferedBody, PastASpillCapTheBodyFailsAndItsSpaceGoesBack) {
  constexpr std::size_t kChunk = BufferedBody::kFileChunk;
  struct Case {
    const char* name;
    std::int64_t total;
    std::int64_t perOwner;
    bool readBack;  // the body read to its end; else dropped unread
  };
  const Case cases[] = {
      {"owner's cap, read back", 0, 2 * kChunk, true},
      {"owner's cap, dropped", 0, 2 * kChunk, false},
      {"total, dropped", 2 * kChunk, 0, false},
  };
  for (const Case& tc : cases) {
    TempDir dir;
    SpillBudget budget(tc.total, tc.perOwner);
    {
      // Two pieces fit; a third of the same owner does not.
      BufferedBody first(0, dir.path().string(), {&budget, "ann"});
      ASSERT_FALSE(fill(first, pattern(2 * kChunk), {kChunk})) << tc.name;
      EXPECT_EQ(budget.usedBy("ann"), static_cast<std::int64_t>(2 * kChunk)) << tc.name;
      BufferedBody second(0, dir.path().string(), {&budget, "ann"});
      Error err = fill(second, pattern(kChunk), {kChunk});
      EXPECT_TRUE(err.Is(ErrSpillExhausted)) << tc.name << ": " << err.Text();
      EXPECT_EQ(err.Text(), "spill space exhausted");
      if (tc.readBack) {
        EXPECT_EQ(drain(first, {kChunk}).size(), 2 * kChunk) << tc.name;
        EXPECT_EQ(budget.used(), 0) << tc.name << ": the space stays charged once read back";
      }
    }
    EXPECT_EQ(budget.used(), 0) << tc.name;
    EXPECT_TRUE(fdsInto(dir.path()).empty()) << tc.name;
    EXPECT_TRUE(isEmptyDir(dir.path())) << tc.name;
  }
}

// Both ways of making the file: O_TMPFILE and its fallback.
TEST(SpillFile, IsUnlinkedPrivateAndNotInheritedAndKeepsTheBytes) {
  using Factory = Result<SpillFile> (*)(const std::string&);
  const std::pair<const char*, Factory> factories[] = {{"Create", &SpillFile::Create},
                                                       {"CreateNamed", &SpillFile::CreateNamed}};
  for (const auto& [name, make] : factories) {
    TempDir dir;
    Result<SpillFile> f = make(dir.path().string());
    ASSERT_TRUE(f) << name << ": " << f.error().Text();
    EXPECT_TRUE(isEmptyDir(dir.path())) << name;
    EXPECT_EQ(fdsInto(dir.path()), std::vector<int>{f->fd()}) << name;
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_nlink, 0u) << name;
    EXPECT_TRUE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC) << name;

    const std::string data = pattern(200000);
    ASSERT_FALSE(f->Append(data.data(), 70000));
    ASSERT_FALSE(f->Append(data.data() + 70000, data.size() - 70000));
    EXPECT_EQ(f->size(), 200000);
    std::string back(5000, '\0');
    Result<std::size_t> n = f->ReadAt(123456, back.data(), back.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5000u);
    EXPECT_TRUE(back == data.substr(123456, 5000)) << name;
    n = f->ReadAt(200000, back.data(), back.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << name;
  }
  for (Factory make : {&SpillFile::Create, &SpillFile::CreateNamed}) {
    Result<SpillFile> f = make("/nonexistent-velmo-dir");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), "create temporary file in /nonexistent-velmo-dir: No such file or directory");
  }
}

}  // namespace
}  // namespace velmo::net
