// Child processes on Windows: the test shims, and what only Windows has (a command line
// the child parses back into its arguments, handle inheritance).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.hpp"
#include "tdl/platform/windows_text.hpp"

namespace tdl::test {
namespace {

using platform::systemMessage;
using platform::wide;

// Beside this test program, in whatever form wine or Windows gives its path.
std::filesystem::path ownFolder() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return std::filesystem::path(path).parent_path();
}

}  // namespace

std::string helperProgram() { return textOf(ownFolder() / "process_test_helper.exe"); }

size_t openHandleCount() {
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
}

// A finished Windows process needs no reaping.
bool childLeftUnreaped() { return false; }

void killProcessOnly(ProcessId pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;
    TerminateProcess(process, 9);
    CloseHandle(process);
}

void setVariable(const std::string& name, const char* value) {
    SetEnvironmentVariableW(wide(name).c_str(), value != nullptr ? wide(value).c_str() : nullptr);
}

std::vector<StartFailure> startFailures() {
    const std::string program = helperProgram();
    const std::string text = testing::TempDir() + "process_test not a program.exe";
    std::ofstream(pathOf(text)) << "text\n";
    return {
        {{.argv = {"C:\\no\\such\\program.exe"}},
         "start C:\\no\\such\\program.exe: " + systemMessage(ERROR_PATH_NOT_FOUND)},
        {{.argv = {text}}, "start " + text + ": " + systemMessage(ERROR_BAD_EXE_FORMAT)},
        {{.argv = {program}, .workingDirectory = "C:\\no\\such\\dir"},
         "start " + program + ": working directory C:\\no\\such\\dir: " + systemMessage(ERROR_PATH_NOT_FOUND)},
        {{.argv = {program, std::string("a\0b", 3)}}, "start " + program + ": an argument holds a NUL character"},
        {{}, "start: empty command line"},
    };
}

namespace {

// The command line is one string the child splits again: every argument must come back
// exactly, from a program whose own path has blanks and letters beyond ASCII.
TEST_F(ProcessTest, ArgumentsSurviveTheCommandLine) {
    const std::vector<std::string> nasty = {
        "",
        " ",
        "plain",
        "two words",
        "tab\there",
        "\t",
        "new\nline",
        "\v",
        "\"",
        "\"\"",
        "say \"hi\"",
        "a\"b",
        "\\",
        "\\\\",
        "trailing\\",
        "trailing space\\",
        "C:\\Program Files\\Folder\\",
        "\\\\server\\share\\",
        "back\\\"quote",
        "backs\\\\\"quote",
        "\\\\\\\"",
        "--flag=\"quoted value\"",
        "'single'",
        "%PATH% ^& | < > *?",
        "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
    };
    const auto folder = pathOf(scratchPath("bin folder \xc3\xa9"));
    std::filesystem::create_directory(folder);
    const auto program = folder / "helper copy.exe";
    std::filesystem::copy_file(pathOf(helperProgram()), program);

    ProcessOptions options{.argv = {textOf(program), "argv"}};
    std::string expected;
    for (const auto& a : nasty) {
        options.argv.push_back(a);
        expected += a + '\0';
    }
    expectRun({"the nasty arguments", options, {0, 0, expected, ""}});
    std::filesystem::remove_all(folder);
}

// No console for a console child, but a windowed child (the browser) must not be told to
// start hidden.
TEST_F(ProcessTest, LeavesAWindowedChildItsWindow) {
    expectRun({"the first window", helper({"window"}), {0, 0, "as usual\n", ""}});
}

// Handles other code made inheritable stay behind: a child holding the write end of
// someone else's pipe would keep that pipe's reader waiting for as long as it lives.
TEST_F(ProcessTest, InheritsNothingButItsStandardHandles) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read, write;
    ASSERT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    auto child = ChildProcess::start(ctx, helper({"pids", "sleep", "30000"}));
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_FALSE(readLine(*child).empty());
    CloseHandle(write);
    DWORD available = 0;
    EXPECT_FALSE(PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr)) << "the child holds the write end";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(read);
}

}  // namespace
}  // namespace tdl::test
