#include "core/heap.hpp"

#include <malloc.h>

namespace locator {

void keepLargeBlocksInHeap() {
    // Blocks up to 64 MiB come from the heap; up to 512 MiB of free top stays mapped,
    // room for the largest emission's lists.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

void returnFreeHeapToSystem() { malloc_trim(0); }

}  // namespace locator
