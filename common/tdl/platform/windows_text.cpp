#include "tdl/platform/windows_text.hpp"

#include <windows.h>

#include <climits>

namespace tdl::platform {

std::string utf8(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int n = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), n, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int n = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
    return out;
}

std::string systemMessage(uint32_t code) {
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string sentence = n > 0 ? utf8({text, n}) : std::string();
    if (text != nullptr) LocalFree(text);
    // The system's sentences end in a full stop and a line break.
    while (!sentence.empty() &&
           (sentence.back() == '\n' || sentence.back() == '\r' || sentence.back() == ' ' || sentence.back() == '.')) {
        sentence.pop_back();
    }
    const std::string number = "error " + std::to_string(code);
    return sentence.empty() ? number : sentence + " (" + number + ")";
}

}  // namespace tdl::platform
