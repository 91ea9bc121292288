#pragma once

#include <cstddef>

#include "net/runtime/BlockCache.h"

namespace velmo::net {

// A standard allocator over BlockCache, for containers such as flat_buffer.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
  T* allocate(std::size_t n) { return static_cast<T*>(BlockCache::Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { BlockCache::Deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace velmo::net
