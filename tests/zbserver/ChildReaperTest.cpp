#include "zbserver/ChildReaper.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <filesystem>

#include "TestSupport.h"
#include "zbserver/ChildProcess.h"

namespace velmo::zbserver {
namespace {

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many children handed over at once are reaped by the one supervisor, not by
// a thread each, and none is left a zombie.
TEST(ChildReaper, ReapsManyChildrenWithoutAThreadEach) {
  ChildReaper::Instance();  // its thread exists before counting
  (void)ChildProcess::Spawn({.program = "/bin/true"})->Wait();
  const std::size_t before = threadCount();
  constexpr int kChildren = 40;
  for (int i = 0; i < kChildren; ++i) {
    auto child = ChildProcess::Spawn({.program = "/bin/sh", .args = {"-c", "sleep 0.3"}});
    ASSERT_TRUE(child) << child.error().Text();
    child->ReapInBackground();
  }
  EXPECT_LE(threadCount(), before + 1);
  EXPECT_TRUE(testing::eventually([] { return ChildReaper::Instance().Pending() == 0; }));
  EXPECT_TRUE(testing::childrenOf(::getpid()).empty()) << "a child was left a zombie";
}

// An end is reported once the process ended, for a child reaped here and for
// a process watched only; one already gone is reported at once.
TEST(ChildReaper, ReportsEnds) {
  auto reaped = std::make_shared<std::atomic<bool>>(false);
  auto noticed = std::make_shared<std::atomic<bool>>(false);
  auto reapedChild = ChildProcess::Spawn({.program = "/bin/sh", .args = {"-c", "read x"}});
  auto watchedChild = ChildProcess::Spawn({.program = "/bin/sh", .args = {"-c", "read x"}});
  ASSERT_TRUE(reapedChild && watchedChild);
  const pid_t reapedPid = reapedChild->Pid();
  reapedChild->ReapInBackground([reaped] { reaped->store(true); });
  ChildReaper::Instance().NoticeEnd(watchedChild->Pid(), [noticed] { noticed->store(true); });
  EXPECT_FALSE(reaped->load() || noticed->load()) << "reported while running";

  ::kill(reapedPid, SIGKILL);
  watchedChild->Signal(SIGKILL, false);
  EXPECT_TRUE(testing::eventually([&] { return reaped->load() && noticed->load(); }));
  EXPECT_FALSE(testing::processExists(reapedPid)) << "reaped before the report";
  const pid_t watchedPid = watchedChild->Pid();
  watchedChild->Wait();

  bool gone = false;
  ChildReaper::Instance().NoticeEnd(watchedPid, [&gone] { gone = true; });
  EXPECT_TRUE(gone) << "a process already gone is reported in the call";
}

}  // namespace
}  // namespace velmo::zbserver
