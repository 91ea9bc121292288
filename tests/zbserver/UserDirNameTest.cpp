// Names of the per-user directories: stable for the names in use, distinct for
// distinct uids, and always short enough to be a directory name.
#include "zbserver/UserDirName.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/Crypto.h"
#include "TestSupport.h"

namespace velmo::zbserver {
namespace {

std::string suffix(const std::string& uid) { return "~" + Sha256Hex(uid).substr(0, 32); }

TEST(UserDirName, NamesInUseStayAsTheyAre) {
  const std::string kept255(255, 'k');
  const std::string plain222 = std::string(221, 'p') + " ";
  struct Case {
    std::string uid;
    std::string name;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"a_b.c-D9", "a_b.c-D9"},
      {"alice smith", "alice_smith~038bd15a1ecf0f7b85db10beda1695ed"},
      {"a/b", "a_b" + suffix("a/b")},
      {"..", "__" + suffix("..")},
      {"", suffix("")},
      {"日本", "__" + suffix("日本")},
      {kept255, kept255},                                                // the longest uid kept as it is
      {plain222, std::string(221, 'p') + "_" + suffix(plain222)},       // the longest plain part kept whole
  };
  for (const auto& c : cases) EXPECT_EQ(userDirName(c.uid), c.name) << c.uid;
}

TEST(UserDirName, LongUidsGetShortDistinctNames) {
  testing::TempDir root;
  const std::string prefix300(300, 'x');
  const std::string prefix200(200, 'y');
  const std::string uids[] = {
      std::string(256, 'k'),          // kept characters, one too many
      prefix300 + "a",                // these two differ only after 300 characters
      prefix300 + "b",
      prefix200 + std::string(100, 'a'),  // and these after 200
      prefix200 + std::string(100, 'b'),
      std::string(1000, '/'),
      std::string(4000, 'z') + " ",
  };
  std::set<std::string> names;
  for (const auto& uid : uids) {
    std::string name = userDirName(uid);
    EXPECT_LE(name.size(), 255u) << uid.size();
    EXPECT_EQ(name.substr(name.size() - 33), suffix(uid)) << uid.size();
    EXPECT_EQ(name.find('/'), std::string::npos);
    names.insert(name);
    // The fault this guards against: a name the file system refuses for good.
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::create_directory(root.path() / name, ec)) << uid.size() << ": " << ec.message();
  }
  EXPECT_EQ(names.size(), std::size(uids));
  // The readable part is the start of the uid's plain name.
  EXPECT_EQ(userDirName(prefix300 + "a").substr(0, 222), std::string(222, 'x'));
}

}  // namespace
}  // namespace velmo::zbserver
