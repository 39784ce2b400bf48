#include "process/allocator.hpp"

#include <malloc.h>

namespace korvane::process {

void keep_freed_memory_for_reuse() {
  // An edit, a turn or a patch allocates and frees buffers of a few MiB again and again (the
  // file, its baseline, the stored row, the answer). By default glibc serves these with fresh
  // mappings or trims them off the heap on free, so each one is faulted in anew; on a virtual
  // machine that costs several times the copying itself. Blocks up to 32 MiB stay in the heap,
  // and up to 64 MiB of free space at its top is kept. Larger blocks keep their own mapping,
  // so a huge answer's memory still goes back when it is freed.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace korvane::process
