#include "net/runtime/AllocatorTrim.h"

#include <malloc.h>

// Present when the program is linked with tcmalloc; glibc's malloc_trim
// would not reach its heap.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace velmo::net {

void AllocatorTrim::ReleaseFree() noexcept {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  (void)::malloc_trim(0);
}

}  // namespace velmo::net
