#include "zbserver/Resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace velmo::zbserver {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Runs with its own PATH, HOME and working directory (a temporary directory
// holding the files of a case) and puts them back afterwards.
class LookupTest : public ::testing::Test {
 protected:
  LookupTest() : oldCwd_(fs::current_path()), oldPath_(get("PATH")), oldHome_(get("HOME")) {
    fs::current_path(dir_.path());
  }
  ~LookupTest() override {
    fs::current_path(oldCwd_);
    put("PATH", oldPath_);
    put("HOME", oldHome_);
  }

  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Creates a file (and its directories) below the temporary directory.
  std::string file(const std::string& rel, unsigned mode) {
    fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    writeFile(p.string(), "#!/bin/sh\n", mode);
    return p.string();
  }
  std::string mkdir(const std::string& rel) {
    fs::create_directories(dir_.path() / rel);
    return (dir_.path() / rel).string();
  }
  std::string abs(const std::string& rel) const { return (dir_.path() / rel).string(); }

  TempDir dir_;
  fs::path oldCwd_;
  std::optional<std::string> oldPath_, oldHome_;
};

TEST_F(LookupTest, PathCandidates) {
  file("exec", 0755);
  file("plain", 0644);
  file("grouponly", 0610);
  file("otheronly", 0601);
  mkdir("dir");
  ::chmod(abs("dir").c_str(), 0755);
  fs::create_symlink(abs("exec"), abs("link"));
  fs::create_symlink(abs("missing"), abs("dangling"));
  file("bin/zb", 0755);

  struct Case {
    std::string candidate;
    std::string want;  // empty: fails
  };
  const Case cases[] = {
      {"", ""},
      {abs("exec"), abs("exec")},
      {abs("plain"), ""},
      {abs("grouponly"), abs("grouponly")},  // any execute bit, whoever runs it
      {abs("otheronly"), abs("otheronly")},
      {abs("dir"), ""},
      {abs("link"), abs("link")},  // the link's own path, not its target
      {abs("dangling"), ""},
      {abs("missing"), ""},
      {dir_.path().string() + "//./exec", dir_.path().string() + "//./exec"},  // returned unchanged
      {"bin/zb", "bin/zb"},                                                   // relative to the working directory
      {"./exec", "./exec"},
      {"nope/zb", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.candidate), c.want) << "candidate " << c.candidate;
}

TEST_F(LookupTest, BareNameOnPath) {
  file("b/zb", 0755);
  file("c/zb", 0755);
  mkdir("d/zb");       // a directory named zb
  file("e/zb", 0644);  // not executable
  file("zb", 0755);    // in the working directory
  file("rel/zb", 0755);
  std::string a = mkdir("a"), b = abs("b"), c = abs("c");  // a holds nothing

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {a + ":" + b + ":" + c, b + "/zb"},
      {b + "/:" + c, b + "/zb"},                  // joined and cleaned
      {abs("d") + ":" + abs("e") + ":" + c, c + "/zb"},  // a directory and a non-executable are skipped
      {".:" + b, ""},                             // first hit relative: fails, b is not tried
      {":" + b, ""},                              // empty entry means the working directory
      {"rel:" + b, ""},
      {"nothing-here:" + c, c + "/zb"},           // a relative entry without a hit does not matter
      {a, ""},
      {"", ""},
  };
  for (const auto& cs : cases) {
    ::setenv("PATH", cs.path.c_str(), 1);
    EXPECT_EQ(lookup("zb"), cs.want) << "PATH=" << cs.path;
  }
  ::unsetenv("PATH");
  EXPECT_EQ(lookup("zb"), "");
}

TEST_F(LookupTest, CandidateOrder) {
  std::string exeDir = fs::canonical("/proc/self/exe").parent_path().string();
  ::setenv("HOME", "/home/x/../y/", 1);
  EXPECT_EQ(zbCandidates("/srv/zb"),
            (std::vector<std::string>{"/srv/zb", exeDir + "/zb", "/home/y/bin/zb", "/opt/homebrew/bin/zb",
                                      "/usr/local/bin/zb", "/usr/bin/zb", "zb"}));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(zbCandidates(""), (std::vector<std::string>{exeDir + "/zb", "/opt/homebrew/bin/zb", "/usr/local/bin/zb",
                                                        "/usr/bin/zb", "zb"}));
  ::unsetenv("HOME");
  EXPECT_EQ(zbCandidates("zb").size(), 6u);
}

TEST_F(LookupTest, ResolveTakesTheFirstHit) {
  ::setenv("PATH", "", 1);
  ::setenv("HOME", dir_.path().c_str(), 1);
  std::string exec = file("exec", 0755);
  file("bin/zb", 0755);
  EXPECT_EQ(ResolveZbBin(exec), exec) << "a configured executable wins";

  // With the configured program missing, the next candidate is the program
  // beside this test's executable: the build puts the stand-in zb there.
  fs::path beside = fs::canonical("/proc/self/exe").parent_path() / "zb";
  if (fs::exists(beside)) {
    EXPECT_EQ(ResolveZbBin(abs("missing")), beside.string());
  } else {
    EXPECT_EQ(ResolveZbBin(abs("missing")), abs("bin/zb")) << "then the one in HOME";
  }
}

}  // namespace
}  // namespace velmo::zbserver
