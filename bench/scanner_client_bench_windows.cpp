// The helper client's benchmark on Windows: CreateProcessW for the bare run, and this
// program itself as the stand-in helper (`stream`) and its sleeping child (`sleep`).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "scanner_client_bench.hpp"
#include "tdl/platform/windows_text.hpp"

namespace bench {

namespace {

// Starts `program argument` with its output discarded; the process handle, or null.
HANDLE start(const std::string& program, const char* argument, DWORD* id = nullptr) {
    // The quotes keep a path with spaces in one piece, since CreateProcessW gets no separate
    // program name and takes it from this line. The argument is not quoted, so it must be a single
    // word.
    std::wstring commandLine = L"\"" + tdl::platform::wide(program) + L"\" " + tdl::platform::wide(argument);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The handle has to be inheritable, and handle inheritance switched on below, for the child to
    // write to it.
    HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = null;
    startup.hStdError = null;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    // The child has its own inherited copy by now, so closing ours does not cut off its output.
    CloseHandle(null);
    if (!started) return nullptr;
    CloseHandle(process.hThread);
    if (id != nullptr) *id = process.dwProcessId;
    return process.hProcess;
}

}  // namespace

double bareRun(const std::string& scanner) {
    auto begin = std::chrono::steady_clock::now();
    HANDLE process = start(scanner, "interfaces");
    if (process == nullptr) return -1;
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

std::string makeStandInHelper(const std::filesystem::path&, const std::string& self) { return self; }

// An ended process can still be opened while a handle to it exists, so opening it proves nothing:
// the wait with a zero timeout polls whether it has exited.
bool helpersGone(int processId) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(processId));
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// A result of -1 means the arguments name neither role, and nothing has been started.
int runAsStandIn(int argc, char** argv) {
    if (argc != 2) return -1;
    if (std::strcmp(argv[1], "sleep") == 0) {
        Sleep(60000);
        return 0;
    }
    if (std::strcmp(argv[1], "stream") != 0) return -1;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    DWORD child = 0;
    HANDLE sleeper = start(tdl::platform::utf8(self), "sleep", &child);
    if (sleeper == nullptr) return 1;
    std::printf("{\"type\":\"pgid\",\"count\":%lu}\n", static_cast<unsigned long>(child));
    // Output to a pipe is buffered, and the wait below lasts as long as the child's minute of
    // sleep: without the flush the reader would not see the line until then.
    std::fflush(stdout);
    WaitForSingleObject(sleeper, INFINITE);
    return 0;
}

}  // namespace bench
