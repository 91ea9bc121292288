#include "zbserver/SpawnRecord.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "support/TempDir.h"

namespace velmo::zbserver {
namespace {

using namespace testing;

// Field n of /proc/self/stat, read the plain way: after the command's ")".
std::string selfStatField(int n) {
  std::ifstream in("/proc/self/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= n; ++i) rest >> f;
  return f;
}

TEST(SpawnRecord, ReadsTheStatLine) {
  EXPECT_EQ(std::to_string(SpawnRecord::StartTimeOf(::getpid())), selfStatField(22));
  EXPECT_EQ(SpawnRecord::ParentOf(::getpid()), ::getppid());
  EXPECT_EQ(SpawnRecord::StartTimeOf(0), 0u);
}

// The record names the process it was written for and what that started,
// and nothing else: not this process, not a later one with another start time.
TEST(SpawnRecord, NamesTheRecordedProcessAndWhatItStarted) {
  velmo::testing::TempDir dir;
  const std::string data = dir.file("users/a/server-data");
  std::filesystem::create_directories(data);
  SpawnRecord rec(data);
  EXPECT_EQ(rec.Path(), dir.file("users/a/zb.pid")) << "beside the data directory, not in it";
  EXPECT_FALSE(rec.Names(::getpid())) << "no record yet";

  ChildProcess parent = startShell("sleep 30 & echo $! > child; wait", dir.path());
  ASSERT_TRUE(eventually([&] { return !readFile(dir.file("child")).empty(); }));
  const pid_t child = std::atoi(readFile(dir.file("child")).c_str());
  rec.Write(parent.Pid());
  EXPECT_TRUE(rec.Names(parent.Pid()));
  EXPECT_TRUE(rec.Names(child)) << "started by the recorded process";
  EXPECT_FALSE(rec.Names(::getpid()));

  std::ofstream(rec.Path()) << parent.Pid() << " 1\n";
  EXPECT_FALSE(rec.Names(parent.Pid())) << "the same id with another start time is another process";
  rec.Remove();
  EXPECT_FALSE(std::filesystem::exists(rec.Path()));
  parent.Signal(SIGKILL, true);
  parent.Wait();
}

}  // namespace
}  // namespace velmo::zbserver
