#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/heap.hpp"

namespace locator {

namespace {

constexpr size_t kFindReserve = size_t{256} << 20;
constexpr size_t kDefaultTopPad = size_t{128} << 10;

}  // namespace

void keepLargeBlocksInHeap() {
    // One heap for every thread: lists are built on whichever thread emits, and what is
    // set here and in prepareHeapForFind applies to the main heap only.
    mallopt(M_ARENA_MAX, 1);
    // Blocks up to 64 MiB come from the heap; up to 512 MiB of free top stays mapped,
    // room for the largest emission's lists.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

void prepareHeapForFind() {
    // Grow the heap once by the whole reserve, then advise it; memory the heap gains later
    // in small steps would not carry the advice.
    mallopt(M_TOP_PAD, static_cast<int>(kFindReserve));
    void* probe = std::malloc(size_t{1} << 20);
    mallopt(M_TOP_PAD, static_cast<int>(kDefaultTopPad));
    if (probe == nullptr) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(probe) + page - 1) & ~(page - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(sbrk(0));
    // Only a hint: without huge pages on this system the heap simply stays as it is. The
    // bound keeps it to the heap's free top (another allocator's block lies elsewhere).
    if (to > from && to - from <= 2 * kFindReserve) {
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    std::free(probe);
}

void returnFreeHeapToSystem() { malloc_trim(0); }

}  // namespace locator
