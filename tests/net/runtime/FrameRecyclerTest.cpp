// Coroutine frames through the recycler: a frame freed on a thread is the
// one its next frame of that size gets, and frames of other sizes do not take
// it meanwhile.
#include "net/runtime/FrameRecycler.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "net/Asio.h"

namespace velmo::net {
namespace {

// Where each frame of the last run lived.
std::uintptr_t smallAt = 0, largeAt = 0;

Task<int> small() {
  int here = 0;
  smallAt = reinterpret_cast<std::uintptr_t>(&here);
  co_return 1;
}

Task<int> large() {
  std::array<char, 1500> big{};
  big[0] = 1;
  largeAt = reinterpret_cast<std::uintptr_t>(big.data());
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return big[0] + co_await small();
}

int runOnce(asio::io_context& ctx) {
  int got = 0;
  asio::co_spawn(ctx, large(), [&](std::exception_ptr, int v) { got = v; });
  ctx.restart();
  ctx.run();
  return got;
}

TEST(FrameRecycler, AFreedFrameIsTheNextOneOfItsSizeAndOtherSizesLeaveIt) {
  asio::io_context ctx;
  ASSERT_EQ(runOnce(ctx), 2);
  const std::size_t cached = FrameRecycler::CachedOnThisThread();
  EXPECT_GE(cached, 2u) << "the frames went back to this thread's cache";
  const auto firstSmall = smallAt, firstLarge = largeAt;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(runOnce(ctx), 2);
    EXPECT_EQ(smallAt, firstSmall) << "run " << i;
    EXPECT_EQ(largeAt, firstLarge) << "run " << i;
  }
  EXPECT_EQ(FrameRecycler::CachedOnThisThread(), cached) << "nothing more kept for the same work";
}

TEST(FrameRecycler, KeepsABoundedNumberPerSizeAndPassesLargeOnesThrough) {
  std::array<void*, FrameRecycler::kPerClass + 8> blocks{};
  const std::size_t before = FrameRecycler::CachedOnThisThread();
  for (auto& b : blocks) b = FrameRecycler::Allocate(300);
  for (auto* b : blocks) FrameRecycler::Deallocate(b, 300);
  EXPECT_LE(FrameRecycler::CachedOnThisThread() - before, FrameRecycler::kPerClass);
  void* huge = FrameRecycler::Allocate(FrameRecycler::kLargest + 1);
  const std::size_t withHuge = FrameRecycler::CachedOnThisThread();
  FrameRecycler::Deallocate(huge, FrameRecycler::kLargest + 1);
  EXPECT_EQ(FrameRecycler::CachedOnThisThread(), withHuge) << "not kept";
}

}  // namespace
}  // namespace velmo::net
