#include "base/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexo {

void KeepStreamingBuffersForReuse(int max_arenas) {
#if defined(__GLIBC__)
  // Setting either threshold turns off the allocator's own adjustment of
  // both, so both are set.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
  if (max_arenas > 0) mallopt(M_ARENA_MAX, max_arenas);
#else
  (void)max_arenas;
#endif
}

}  // namespace vexo
