#pragma once

// Included ahead of every C++ translation unit of the project (a compile
// option, or the precompiled header), so that every coroutine frame in a
// program is allocated and freed the same way.

#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/version.hpp>

#include <array>
#include <cstddef>
#include <new>

// Asio's frame allocation is replaced through its recycler of this version:
// check it again when Boost changes.
static_assert(BOOST_VERSION / 100 == 1081, "FrameRecycler replaces the frame recycler of Boost 1.81");

namespace velmo::net {

// Where Asio's coroutine frames come from. Asio's own recycler keeps eight
// blocks per thread, takes the first that is large enough and none above
// 1,020 bytes: a proxied request's frames (128 to ~2,000 bytes, several
// alive at once) missed it nearly every time and went to the allocator, more
// often the more connections a thread serves. Here each thread keeps freed
// frames by size, in classes of 64 bytes up to 4 KiB, up to 64 per class,
// and hands out the one freed last (still in the cache) first.
class FrameRecycler {
 public:
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kLargest = 4096;
  static constexpr unsigned kPerClass = 64;

  static void* Allocate(std::size_t size) {
    if (size == 0 || size > kLargest) return ::operator new(size);
    const std::size_t c = classOf(size);
    Frames& t = frames();
    if (Block* b = t.head[c]) {
      t.head[c] = b->next;
      --t.count[c];
      return b;
    }
    return ::operator new((c + 1) * kGranule);
  }

  static void Deallocate(void* p, std::size_t size) noexcept {
    if (size == 0 || size > kLargest) {
      ::operator delete(p);
      return;
    }
    const std::size_t c = classOf(size);
    Frames& t = frames();
    if (t.count[c] >= kPerClass) {
      ::operator delete(p);
      return;
    }
    auto* b = static_cast<Block*>(p);
    b->next = t.head[c];
    t.head[c] = b;
    ++t.count[c];
  }

  // Frames the calling thread keeps, for tests.
  static std::size_t CachedOnThisThread() noexcept {
    std::size_t n = 0;
    for (unsigned c : frames().count) n += c;
    return n;
  }

 private:
  static constexpr std::size_t kClasses = kLargest / kGranule;
  struct Block {
    Block* next;
  };
  // One thread's freed frames, given back when the thread ends.
  struct Frames {
    std::array<Block*, kClasses> head{};
    std::array<unsigned, kClasses> count{};
    ~Frames() {
      for (Block* b : head)
        while (b != nullptr) {
          Block* next = b->next;
          ::operator delete(b);
          b = next;
        }
    }
  };

  static std::size_t classOf(std::size_t size) noexcept { return (size - 1) / kGranule; }
  static Frames& frames() noexcept {
    thread_local Frames f;
    return f;
  }
};

}  // namespace velmo::net

namespace boost::asio::detail {

// Asio asks for the default alignment, which operator new gives.
template <>
inline void* thread_info_base::allocate(thread_info_base::awaitable_frame_tag, thread_info_base*, std::size_t size,
                                        std::size_t) {
  return velmo::net::FrameRecycler::Allocate(size);
}

template <>
inline void thread_info_base::deallocate(thread_info_base::awaitable_frame_tag, thread_info_base*, void* pointer,
                                         std::size_t size) {
  velmo::net::FrameRecycler::Deallocate(pointer, size);
}

}  // namespace boost::asio::detail
