#pragma once
// Processes as tests see them, shared by the process tests, their helper program and the
// application's stand-in helper: whether a process is gone, and starting a sleeping copy
// of ourselves that shares our standard streams and our process group (or job), as a
// careless helper might.
#ifdef _WIN32
#include <windows.h>

#include "tdl/platform/windows_text.hpp"
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

extern char** environ;
#endif

#include <initializer_list>
#include <string>
#include <vector>

namespace tdl::test {

using ProcessId = long long;

// Gone, or a zombie waiting for whichever reaper adopted it.
inline bool processGone(ProcessId pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    const bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
#else
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
#endif
}

// Starts `self arguments...` (arguments that need no quoting); its id, or 0.
inline ProcessId startSleepingCopy(const std::string& self, std::initializer_list<const char*> arguments) {
#ifdef _WIN32
    std::wstring line = L"\"" + tdl::platform::wide(self) + L"\"";
    for (const char* a : arguments) line += L" " + tdl::platform::wide(a);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 0;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
#else
    std::vector<const char*> argv{self.c_str()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) return 0;
    return pid;
#endif
}

}  // namespace tdl::test
