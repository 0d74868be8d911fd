#include <windows.h>

#include <string>

#include "shell/windows_integration.hpp"
#include "tdl/platform/windows_text.hpp"

namespace locator {

namespace {

class SystemWin32Api : public Win32Api {
public:
    win32::Procedure procedure(std::string_view library, std::string_view name) override {
        // A bare file name: with a path the system would load that file, wherever it is.
        if (library.empty() || library.find_first_of("/\\:") != std::string_view::npos) return nullptr;
        // Never freed: the functions handed out stay in use for the life of the process.
        HMODULE module = LoadLibraryExW(tdl::platform::wide(library).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return nullptr;
        return reinterpret_cast<win32::Procedure>(GetProcAddress(module, std::string(name).c_str()));
    }
};

}  // namespace

Win32Api& systemWin32Api() {
    static SystemWin32Api api;
    return api;
}

}  // namespace locator
