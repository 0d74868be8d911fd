// Stands in for the browser the Windows application starts: records how it was started
// (the raw command line, the arguments Windows' own parser finds in it, the working
// folder) as JSON in the file named by TDL_STAND_IN_LOG, and each start as a line of
// that name plus ".starts". It shows a window whose icons it records in that name plus
// ".icons" and whose restoring and activation it records in ".events", and stays up
// until a file of the same name plus ".quit" appears, as a window stays open until the
// user closes it.
//
// Like a browser whose profile another process owns, a second copy only records its
// start and ends. TDL_STAND_IN_WINDOW=minimized starts the window minimized, =none shows
// none. Started as the default browser (with a bare address, no --app=), it also records
// the text of the application's message box in ".notice" and clicks its OK on ".quit".
#include <windows.h>
// After the types it uses.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::wstring iconLog, eventLog;

void append(const std::wstring& file, const std::string& line) {
    HANDLE f = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
}

std::string windowText(HWND window) {
    wchar_t text[4096];
    GetWindowTextW(window, text, 4096);
    return utf8(text);
}

// The static texts of the application's message box, one per line.
BOOL CALLBACK collectText(HWND child, LPARAM context) {
    wchar_t className[64];
    GetClassNameW(child, className, 64);
    if (lstrcmpiW(className, L"Static") == 0) {
        std::string text = windowText(child);
        if (!text.empty()) *reinterpret_cast<std::string*>(context) += text + "\n";
    }
    return TRUE;
}

// Each icon the window is given, one line each: "small" or "big", and whether the icon
// handle was set.
LRESULT CALLBACK recordIcons(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SETICON) {
        append(iconLog, std::string(wParam == ICON_BIG ? "big" : "small") + (lParam != 0 ? " set\n" : " none\n"));
    }
    if (message == WM_SIZE && wParam == SIZE_RESTORED && IsWindowVisible(window)) append(eventLog, "restored\n");
    if (message == WM_ACTIVATE && LOWORD(wParam) != WA_INACTIVE) append(eventLog, "activated\n");
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int main() {
    wchar_t log[MAX_PATH];
    if (GetEnvironmentVariableW(L"TDL_STAND_IN_LOG", log, MAX_PATH) == 0) return 2;
    const wchar_t* commandLine = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine, &argc);
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);

    std::string json =
        "{\"commandLine\": " + jsonString(utf8(commandLine)) + ", \"cwd\": " + jsonString(utf8(cwd)) + ", \"argv\": [";
    for (int i = 0; i < argc; ++i) json += (i ? ", " : "") + jsonString(utf8(argv[i]));
    json += "]}\n";
    // Written whole under another name first, so the test never reads half a record.
    const std::wstring partial = std::wstring(log) + L".part";
    HANDLE f = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(f, json.data(), static_cast<DWORD>(json.size()), &written, nullptr);
    CloseHandle(f);
    MoveFileExW(partial.c_str(), log, MOVEFILE_REPLACE_EXISTING);
    append(std::wstring(log) + L".starts", json);

    // The first copy owns the profile; a second one hands over and ends.
    CreateMutexW(nullptr, FALSE, L"Local\\TDLBrowserStandIn");
    if (GetLastError() == ERROR_ALREADY_EXISTS) return 0;
    bool defaultBrowser = true;
    for (int i = 1; i < argc; ++i) defaultBrowser = defaultBrowser && wcsncmp(argv[i], L"--app=", 6) != 0;
    wchar_t mode[32] = L"";
    GetEnvironmentVariableW(L"TDL_STAND_IN_WINDOW", mode, 32);

    // A window of its own, as the browser shows one: the application gives it our icon.
    iconLog = std::wstring(log) + L".icons";
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = recordIcons;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"BrowserStandInWindow";
    RegisterClassW(&windowClass);
    eventLog = std::wstring(log) + L".events";
    const bool shown = lstrcmpW(mode, L"none") != 0;
    HWND window =
        CreateWindowExW(0, windowClass.lpszClassName, L"stand-in", WS_OVERLAPPEDWINDOW | (shown ? WS_VISIBLE : 0), 0, 0,
                        640, 480, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (lstrcmpW(mode, L"minimized") == 0) ShowWindow(window, SW_MINIMIZE);

    const std::wstring quit = std::wstring(log) + L".quit";
    HWND notice = nullptr;
    SetTimer(nullptr, 0, 50, nullptr);
    MSG message;
    for (int ticks = 0; ticks < 1200 && GetMessageW(&message, nullptr, 0, 0) > 0;) {
        if (message.message == WM_TIMER) {
            if (defaultBrowser && notice == nullptr) {
                notice = FindWindowW(L"#32770", L"TESK Device Locator");
                if (notice != nullptr) {
                    std::string text;
                    EnumChildWindows(notice, collectText, reinterpret_cast<LPARAM>(&text));
                    append(std::wstring(log) + L".notice", text);
                }
            }
            if (GetFileAttributesW(quit.c_str()) != INVALID_FILE_ATTRIBUTES) {
                if (notice != nullptr) PostMessageW(notice, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                return 0;
            }
            ++ticks;
        }
        DispatchMessageW(&message);
    }
    return 0;
}
