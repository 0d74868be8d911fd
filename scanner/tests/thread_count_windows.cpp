/*
 * Walks a snapshot of the system's threads and counts those this process owns.
 */
#include <windows.h>
// After the types it uses.
#include <tlhelp32.h>

#include "thread_count.hpp"

namespace scanner::testing {

int threadCount() {
    // The process id argument is ignored for threads, so the snapshot spans all processes.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

}  // namespace scanner::testing
