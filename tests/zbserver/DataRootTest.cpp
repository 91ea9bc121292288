// The data root's start-up check and the making of the directories below it:
// a root that cannot take them is named the same way by both, so that the
// first request's answer tells what the start-up line told.
#include "zbserver/DataRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/ImmutableDir.h"
#include "support/TempDir.h"

namespace velmo::zbserver {
namespace {

namespace fs = std::filesystem;

std::size_t entriesIn(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class DataRootTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string at(const std::string& rel) const { return tmp.file(rel); }
};

TEST_F(DataRootTest, UnwritableRootsAreNamedAlikeAtStartUpAndAtAUsersStart) {
  std::optional<testing::ImmutableDir> locked;
  // Each case prepares the tree and names the root; `fault` is the expected
  // text, empty for a root that takes directories.
  struct Case {
    const char* name;
    std::function<std::string()> prepare;
    std::function<std::string()> fault;
    bool needsImmutable = false;
  };
  const Case cases[] = {
      {"existing", [&] { fs::create_directories(at("a/data")); return at("a/data"); }, [] { return std::string(); }},
      {"missing under a writable parent", [&] { fs::create_directories(at("b")); return at("b/data/root"); },
       [] { return std::string(); }},
      {"a file", [&] { std::ofstream(at("c")) << "x"; return at("c"); },
       [&] { return "数据目录 " + at("c") + " 无法创建: Not a directory"; }},
      {"below a file", [&] { std::ofstream(at("d")) << "x"; return at("d/data"); },
       [&] { return "数据目录 " + at("d") + " 无法创建: Not a directory"; }},
      {"immutable", [&] { fs::create_directories(at("e/data")); locked.emplace(at("e/data")); return at("e/data"); },
       [&] { return "数据目录 " + at("e/data") + " 不可写: Operation not permitted"; }, true},
      {"missing under an immutable parent", [&] { fs::create_directories(at("f")); locked.emplace(at("f")); return at("f/data"); },
       [&] { return "数据目录 " + at("f") + " 不可写: Operation not permitted"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.prepare();
    // The immutable cases come last: without the flag the rest is done.
    if (c.needsImmutable && !locked->ok()) GTEST_SKIP() << "no immutable flag here (not root, or not on this file system)";
    const std::string fault = c.fault();
    fs::path near = root;
    while (!fs::exists(near)) near = near.parent_path();
    if (!fs::is_directory(near)) near = near.parent_path();
    const std::size_t before = entriesIn(near);
    Error checked = DataRoot::CheckWritable(root);
    EXPECT_EQ(checked.Text(), fault);
    if (!fault.empty()) {
      EXPECT_EQ(checked.Kind(), ErrorKind::Unavailable);
    }
    EXPECT_EQ(entriesIn(near), before);  // nothing left behind, the root itself not made

    // A user's directories: the same cause, or made.
    Error made = DataRoot::MakeDir(root + "/users/u/server-data", 0755);
    EXPECT_EQ(made.Text(), fault);
    EXPECT_EQ(fs::is_directory(root + "/users/u/server-data"), fault.empty());
    if (fault.empty()) fs::remove_all(root);
    locked.reset();
  }
}

TEST_F(DataRootTest, RoomIsCheckedInBytesAndInodesForUnprivilegedUse) {
  fs::create_directories(at("data"));
  EXPECT_TRUE(DataRoot::CheckRoom(at("data")).ok()) << DataRoot::CheckRoom(at("data")).Text();
  // A root still to be made is judged by the file system it will be made on.
  EXPECT_TRUE(DataRoot::CheckRoom(at("missing/data")).ok());

  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  Error bytes = DataRoot::CheckRoom(at("data"), kAll, 0);
  EXPECT_EQ(bytes.Text().rfind("数据目录 " + at("data") + " 所在文件系统空间不足: 可用 ", 0), 0u) << bytes.Text();
  EXPECT_NE(bytes.Text().find(" MiB,低于 " + std::to_string(kAll >> 20) + " MiB"), std::string::npos) << bytes.Text();

  Error inodes = DataRoot::CheckRoom(at("data"), 0, kAll);
  if (inodes.ok()) GTEST_SKIP() << "the file system keeps no count of inodes";
  EXPECT_EQ(inodes.Text().rfind("数据目录 " + at("data") + " 所在文件系统 inode 不足: 可用 ", 0), 0u) << inodes.Text();
}

}  // namespace
}  // namespace velmo::zbserver
