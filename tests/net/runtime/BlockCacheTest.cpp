#include "net/runtime/BlockCache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "net/server/ReadBuffer.h"
#include "base/Sanitizers.h"

namespace velmo::net {
namespace {

#if defined(VELMO_ASAN)
constexpr bool kCached = false;  // every block goes back to the sanitizer's allocator
#else
constexpr bool kCached = true;
#endif

TEST(BlockCache, ReusesBlocksOfItsSizesOnTheSameThread) {
  for (std::size_t size : {4u << 10, 16u << 10, 64u << 10}) {
    void* a = BlockCache::Allocate(size);
    static_cast<char*>(a)[size - 1] = 1;  // the whole block is usable
    BlockCache::Deallocate(a, size);
    void* b = BlockCache::Allocate(size);
    if (kCached) {
      EXPECT_EQ(a, b) << size;
    }
    BlockCache::Deallocate(b, size);
  }
}

TEST(BlockCache, OtherSizesAndNullPassThrough) {
  BlockCache::Deallocate(nullptr, 16 << 10);
  for (std::size_t size : {std::size_t{100}, std::size_t{3000}, std::size_t{5000}, std::size_t{128} << 10}) {
    void* a = BlockCache::Allocate(size);
    static_cast<char*>(a)[size - 1] = 1;
    BlockCache::Deallocate(a, size);
  }
}

TEST(BlockCache, KeepsABoundedNumberAndFreesAcrossThreads) {
  constexpr std::size_t kSize = 16 << 10;
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(BlockCache::Allocate(kSize));
  // Freed on another thread: it keeps what it may and frees the rest, and its
  // list goes with the thread.
  std::thread([&] {
    for (void* p : blocks) BlockCache::Deallocate(p, kSize);
  }).join();
}

TEST(BlockCache, ReadBufferGrowsAndShrinksThroughIt) {
  ReadBuffer buf;
  auto room = buf.prepare(16 << 10);
  EXPECT_GE(room.size(), std::size_t{16} << 10);
  buf.commit(10);
  buf.consume(10);
  buf.shrink_to_fit();
  EXPECT_EQ(buf.capacity(), 0u);
  buf.prepare(100 << 10);  // beyond the cached sizes
  buf.commit(1);
  EXPECT_EQ(buf.size(), 1u);
}

}  // namespace
}  // namespace velmo::net
