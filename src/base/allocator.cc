#include "base/allocator.h"

#include <cstdlib>  // defines __GLIBC__ where it applies
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexo {

void KeepStreamingBuffersForReuse(size_t kept_free_bytes) {
#if defined(__GLIBC__)
  // Setting either threshold turns off the allocator's own adjustment of
  // both, so both are set.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_free_bytes));
  mallopt(M_ARENA_MAX, 1);
#else
  (void)kept_free_bytes;
#endif
}

}  // namespace vexo
