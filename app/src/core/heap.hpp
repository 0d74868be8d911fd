#pragma once

namespace locator {

// Device-list emissions build and free tens of megabytes every half second. By default
// the allocator hands blocks that large straight back to the system and takes fresh,
// zeroed pages for the next list; keeping them in the heap saves those page faults,
// which cost more than the list's own work once it outgrows the caches.
void keepLargeBlocksInHeap();

}  // namespace locator
