#include "vorlune/allocator.hpp"

#include <malloc.h>

namespace vorlune {

// glibc's defaults adapt: each large block freed raises the size from which blocks are mapped on
// their own (up to 32 MiB) and, twice that, the free top an arena keeps. After the first frames a
// stream's megabyte frames come from the arenas, one arena per thread that made them, and each
// arena keeps its largest load for good: every source switch starts capture threads anew, which
// may get an arena of their own, and the process grew by tens of MB over an hour of switching
// with next to nothing in use. Fixed thresholds turn the adapting off.
void return_large_blocks_to_system() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace vorlune
