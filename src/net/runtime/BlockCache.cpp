#include "net/runtime/BlockCache.h"

#include <array>
#include <bit>
#include <new>

#include "base/Sanitizers.h"

namespace velmo::net {
namespace {

constexpr std::size_t kMinBlock = 4 * 1024;
constexpr std::size_t kMaxBlock = 64 * 1024;
constexpr int kClasses = 5;  // 4, 8, 16, 32, 64 KiB
// How much one thread keeps per class: enough to ride out the swings of a busy
// connection set, little enough not to matter when all of it sits unused.
constexpr std::size_t kKeepBytes = 512 * 1024;
// What ReleaseCached leaves of each size.
constexpr std::size_t kKeepAfterRelease = 2;

int classOf(std::size_t n) {
  if (n < kMinBlock || n > kMaxBlock || !std::has_single_bit(n)) return -1;
  return std::countr_zero(n) - std::countr_zero(kMinBlock);
}

std::size_t keepCount(int cls) { return kKeepBytes / (kMinBlock << cls); }

struct Lists {
  std::array<std::array<void*, kKeepBytes / kMinBlock>, kClasses> slots{};
  std::array<std::size_t, kClasses> count{};
  Lists() = default;
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;
  ~Lists() {
    for (int c = 0; c < kClasses; ++c)
      for (std::size_t i = 0; i < count[c]; ++i) ::operator delete(slots[c][i]);
  }
};

#if defined(VELMO_ASAN)
// Under the address sanitizer every block goes back to the allocator, so that
// a use after free is still caught.
constexpr bool kCache = false;
#else
constexpr bool kCache = true;
#endif

thread_local Lists lists;

}  // namespace

void* BlockCache::Allocate(std::size_t n) {
  if (int c = classOf(n); kCache && c >= 0) {
    Lists& l = lists;
    if (l.count[c] > 0) return l.slots[c][--l.count[c]];
  }
  return ::operator new(n);
}

void BlockCache::Deallocate(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  if (int c = classOf(n); kCache && c >= 0) {
    Lists& l = lists;
    if (l.count[c] < keepCount(c)) {
      l.slots[c][l.count[c]++] = p;
      return;
    }
  }
  ::operator delete(p);
}

void BlockCache::ReleaseCached() noexcept {
  Lists& l = lists;
  for (int c = 0; c < kClasses; ++c)
    while (l.count[c] > kKeepAfterRelease) ::operator delete(l.slots[c][--l.count[c]]);
}

}  // namespace velmo::net
