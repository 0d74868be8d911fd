#include "core/heap.hpp"

#include <malloc.h>

namespace locator {

void keepLargeBlocksInHeap() {
    // Blocks up to 64 MiB come from the heap; up to 128 MiB of free top stays mapped.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace locator
