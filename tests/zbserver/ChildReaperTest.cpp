#include "zbserver/ChildReaper.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

}  // namespace
}  // namespace velmo::zbserver
