#pragma once

namespace locator {

// Device-list emissions build and free tens of megabytes every half second (well over a
// hundred at 8,000 devices). By default the allocator hands blocks that large straight
// back to the system and takes fresh, zeroed pages for the next list; keeping them in
// the heap while a find runs saves those page faults, which cost more than the list's
// own work once it outgrows the caches.
void keepLargeBlocksInHeap();

// Leaves a large free top on the heap, advised for huge pages, for the find about to
// start: its lists are tens of megabytes of small objects read in no particular order,
// and on 4 KiB pages most of those reads also miss the processor's address cache.
void prepareHeapForFind();

// Gives the free memory kept above back to the system: for when no find is running.
void returnFreeHeapToSystem();

}  // namespace locator
