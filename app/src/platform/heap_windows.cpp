#include <malloc.h>

#include "platform/heap.hpp"

namespace locator {

// The Windows heap has no threshold to raise: on 64-bit Windows blocks of about a
// megabyte and more always come straight from the system and go straight back.
void keepLargeBlocksInHeap() {}

// Large pages need a privilege (SeLockMemoryPrivilege) ordinary users lack, and the heap
// cannot be asked to use them anyway.
void prepareHeapForFind() {}

// What the C runtime's heap can give back: it coalesces its free blocks and returns the
// large free ones to the system.
void returnFreeHeapToSystem() { _heapmin(); }

}  // namespace locator
