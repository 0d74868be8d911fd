#pragma once

namespace locator {

// Device-list emissions build and free tens of megabytes every half second (well over a
// hundred at 8,000 devices). By default the allocator hands blocks that large straight
// back to the system and takes fresh, zeroed pages for the next list; keeping them in
// the heap while a find runs saves those page faults, which cost more than the list's
// own work once it outgrows the caches.
void keepLargeBlocksInHeap();

// Gives the free memory kept above back to the system: for when no find is running.
void returnFreeHeapToSystem();

}  // namespace locator
