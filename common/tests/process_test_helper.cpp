// Test helper for the process tests: a child that does what its arguments say, in
// order, the same way on every system (the tests need no shell). Its few system calls
// sit in the two blocks below.
//
//   out TEXT | err TEXT     write TEXT to standard output or error
//   flood-out N | flood-err N   write N bytes
//   exit CODE | sleep MS | touch PATH
//   env NAME | cwd | stdin  print a variable ("unset" if it is not), the working
//                           directory, "eof" or "data" for what standard input holds
//   argv ARGS...            print every following argument, each ended by a NUL
//   window                  print how we were asked to show a first window: "hidden"
//                           or "as usual"
//   grandchild              start a sleeper that shares our standard streams and our
//                           process group (or job), as a careless child might
//   pids | pidfile PATH     print, or write to PATH at once, "<our pid> <grandchild's>"
//   app                     as the application does: start a sleeper through
//                           ChildProcess from a thread that ends at once, then print
//                           "<our pid> <sleeper's>"
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tdl/process.hpp"
#include "tdl/process_setup.hpp"
#include "test_processes.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "tdl/platform/windows_text.hpp"

namespace {

using ProcessId = unsigned long;
ProcessId ownId() { return GetCurrentProcessId(); }

std::optional<std::string> variable(const std::string& name) {
    const std::wstring key = tdl::platform::wide(name);
    const DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(key.c_str(), value.data(), size));
    return tdl::platform::utf8(value);
}

void binaryOutput() {
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
}

std::string firstWindow() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    return (startup.dwFlags & STARTF_USESHOWWINDOW) && startup.wShowWindow == SW_HIDE ? "hidden" : "as usual";
}

}  // namespace
#else
#include <unistd.h>

namespace {

using ProcessId = pid_t;
ProcessId ownId() { return ::getpid(); }

std::optional<std::string> variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void binaryOutput() {}

std::string firstWindow() { return "as usual"; }

}  // namespace
#endif

namespace {

std::filesystem::path pathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

void write(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string readLine(tdl::ChildProcess& child) {
    std::string line;
    char c;
    for (tdl::Result<size_t> n; (n = child.readStdout({&c, 1})) && *n == 1 && c != '\n';) line += c;
    return line;
}

// The application's way: the sleeper must outlive the short thread, but not us.
std::optional<tdl::ChildProcess> startSleeper(const std::string& self, std::string& error) {
    std::optional<tdl::ChildProcess> child;
    std::thread([&] {
        auto started = tdl::ChildProcess::start(tdl::Context::background(), {.argv = {self, "pids", "sleep", "30000"}});
        if (started) {
            child.emplace(std::move(*started));
        } else {
            error = started.error().message();
        }
    }).join();
    return child;
}

}  // namespace

int main(int argc, char** argv) {
    binaryOutput();
    const std::vector<std::string> args = tdl::commandLineArguments(argc, argv);
    const std::string& self = args.at(0);
    std::optional<tdl::ChildProcess> sleeper;  // kept until we end
    ProcessId other = 0;
    auto pids = [&] { return std::to_string(ownId()) + " " + std::to_string(other) + "\n"; };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& op = args[i];
        auto operand = [&]() -> const std::string& { return args.at(++i); };
        if (op == "out" || op == "err") {
            write(op == "out" ? stdout : stderr, operand());
        } else if (op == "flood-out" || op == "flood-err") {
            write(op == "flood-out" ? stdout : stderr,
                  std::string(std::stoul(operand()), op.back() == 't' ? 'o' : 'e'));
        } else if (op == "exit") {
            return std::stoi(operand());
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(operand())));
        } else if (op == "touch") {
            std::ofstream(pathOf(operand()));
        } else if (op == "env") {
            write(stdout, variable(operand()).value_or("unset") + "\n");
        } else if (op == "cwd") {
            const auto cwd = std::filesystem::current_path().u8string();
            write(stdout, std::string(cwd.begin(), cwd.end()) + "\n");
        } else if (op == "stdin") {
            char c;
            write(stdout, std::fread(&c, 1, 1, stdin) == 0 ? "eof\n" : "data\n");
        } else if (op == "window") {
            write(stdout, firstWindow() + "\n");
        } else if (op == "argv") {
            while (++i < args.size()) write(stdout, args[i] + '\0');
        } else if (op == "grandchild") {
            other = tdl::test::startSleepingCopy(self, {"sleep", "30000"});
            if (other == 0) return 2;
        } else if (op == "pids") {
            write(stdout, pids());
        } else if (op == "pidfile") {
            const auto path = pathOf(operand());
            auto partial = path;
            partial += ".tmp";
            std::ofstream(partial) << pids();
            std::filesystem::rename(partial, path);
        } else if (op == "app") {
            std::string error;
            sleeper = startSleeper(self, error);
            if (!sleeper) {
                write(stderr, error + "\n");
                return 1;
            }
            // The sleeper tells its own pid.
            std::istringstream(readLine(*sleeper)) >> other;
            write(stdout, pids());
        } else {
            write(stderr, "unknown step " + op + "\n");
            return 2;
        }
    }
    return 0;
}
