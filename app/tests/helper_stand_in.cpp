// Plays the scanner helper in the application's tests, the same way on every system: the
// test copies this program to <dir>/scanner[.exe] and writes its steps to
// <dir>/scanner.steps, one a line, done in order whatever the arguments are:
//
//   out TEXT | err TEXT   write TEXT to standard output or error (\n \r \t \\ escapes)
//   flood N C             write N bytes C to standard output
//   exit CODE | sleep MS
//   log                   append the arguments, joined by spaces, and a line feed to
//                         <dir>/calls.log
//   grandchild            start a sleeping copy of ourselves that shares our standard
//                         streams and our process group (or job), as a careless helper might
//   pidfile PATH          write "<our pid> <grandchild's pid>" to PATH
//   loop                  start again from the first step
//
// A line "[TEXT] STEP" does STEP only when the joined arguments contain TEXT.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tdl/process_setup.hpp"
#include "test_processes.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

unsigned long ownId() { return GetCurrentProcessId(); }

void binaryOutput() {
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace
#else
#include <unistd.h>

namespace {

unsigned long ownId() { return static_cast<unsigned long>(::getpid()); }

void binaryOutput() {}

}  // namespace
#endif

namespace {

namespace fs = std::filesystem;

fs::path pathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

void write(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    binaryOutput();
    const std::vector<std::string> args = tdl::commandLineArguments(argc, argv);
    const std::string& self = args.at(0);
    if (args.size() == 2 && args[1] == "--stand-in-sleep") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    std::string joined;
    for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? " " : "") + args[i];

    const fs::path program = pathOf(self);
    std::vector<std::string> steps;
    {
        std::ifstream in(fs::path(program).replace_extension(".steps"));
        for (std::string line; std::getline(in, line);) steps.push_back(line);
    }
    tdl::test::ProcessId sleeper = 0;
    for (size_t at = 0; at < steps.size(); ++at) {
        std::string line = steps[at];
        if (line.starts_with("[")) {
            const size_t close = line.find("] ");
            if (close == std::string::npos) continue;
            if (joined.find(line.substr(1, close - 1)) == std::string::npos) continue;
            line.erase(0, close + 2);
        }
        const size_t space = line.find(' ');
        const std::string op = line.substr(0, space);
        const std::string operand = space == std::string::npos ? "" : line.substr(space + 1);
        if (op == "out" || op == "err") {
            write(op == "out" ? stdout : stderr, unescape(operand));
        } else if (op == "flood") {
            const size_t count = std::stoul(operand);
            write(stdout, std::string(count, operand.back()));
        } else if (op == "exit") {
            return std::stoi(operand);
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(operand)));
        } else if (op == "log") {
            std::ofstream(program.parent_path() / "calls.log", std::ios::app | std::ios::binary) << joined << "\n";
        } else if (op == "grandchild") {
            sleeper = tdl::test::startSleepingCopy(self, {"--stand-in-sleep"});
            if (sleeper == 0) return 2;
        } else if (op == "pidfile") {
            // Whole or not at all: a test may look for it while we run.
            const fs::path path = pathOf(operand);
            fs::path partial = path;
            partial += ".tmp";
            std::ofstream(partial) << ownId() << " " << sleeper;
            fs::rename(partial, path);
        } else if (op == "loop") {
            at = static_cast<size_t>(-1);
        } else if (!op.empty()) {
            write(stderr, "unknown step " + op + "\n");
            return 2;
        }
    }
    return 0;
}
