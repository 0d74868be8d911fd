#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/bound_operations.hpp"
#include "frontend_embed.hpp"
#include "manifest_embed.hpp"
#include "platform/cache_cleanup.hpp"
#include "platform/heap.hpp"
#include "platform/stop_signals.hpp"
#include "scan/scanner_payload.hpp"
#include "scanner_embed.hpp"
#include "shell/desktop_window.hpp"
#include "shell/serve_transport.hpp"
#include "shell/windows_integration.hpp"
#include "tdl/process_setup.hpp"
#include "tdl/strings.hpp"

namespace {

// After "Usage: " and the name the program was started by.
const char* kUsage =
    " [--serve [--port N]]\n"
    "\n"
    "Finds the devices on this computer's local IPv4 networks.\n"
    "\n"
    "  (no option)   open the application window\n"
    "  --serve       run without a window: serve the page on http://127.0.0.1 and print\n"
    "                its address (with the access token) on one line\n"
    "  --port N      port for --serve (default: any free port)\n"
    "  --version     print the version and exit\n"
    "  --help        print this help and exit\n";

// The file name the program was started by ("TESKDeviceLocator.exe" on Windows), so the
// usage names what the user typed.
std::string programName(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].empty()) return "tesk-device-locator";
    const std::string& path = arguments[0];
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Arguments {
    bool serve = false;
    bool help = false;
    bool version = false;
    int port = 0;
    std::string error;
};

Arguments parseArguments(const std::vector<std::string>& args) {
    Arguments a;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "--serve") {
            a.serve = true;
        } else if (s == "--help" || s == "-h" || s == "/?") {  // "/?": how Windows asks
            a.help = true;
        } else if (s == "--version") {
            a.version = true;
        } else if (s == "--port" || s.rfind("--port=", 0) == 0) {
            std::string value;
            if (s == "--port") {
                if (i + 1 >= args.size()) {
                    a.error = "--port needs a value";
                    return a;
                }
                value = args[++i];
            } else {
                value = s.substr(7);
            }
            auto port = tdl::parseInt(value);
            if (!port || *port < 0 || *port > 65535) {
                a.error = "invalid --port value " + tdl::quote(value);
                return a;
            }
            a.port = static_cast<int>(*port);
        } else {
            a.error = "unknown option " + tdl::quote(s);
            return a;
        }
    }
    return a;
}

int runServe(locator::App& app, const locator::BoundOperations& ops, int port) {
    // Stop cleanly on Ctrl+C or a termination request: one thread waits for the signal.
    locator::StopSignals stopSignals;

    locator::ServeTransport transport(app, ops, embedded::frontend(), {port, ""});
    auto address = transport.bind();
    if (!address) {
        std::cerr << "Error: " << address.error().message() << "\n";
        return 1;
    }
    std::cout << *address << std::endl;
    std::jthread waiter([&] {
        stopSignals.wait();
        transport.stop();
    });
    transport.serve();
    // Wake the waiter if the server ended on its own.
    stopSignals.wake();
    return 0;
}

#ifdef _WIN32
// A windowed program gets no console of its own, so a double-click opens no console
// window. Started from a console (--serve, --help, --version, an error), it writes to
// that one; started with pipes or files as its standard streams, it keeps them.
void useParentConsole() {
    auto missing = [](DWORD which) {
        HANDLE h = GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE;
    };
    const bool out = missing(STD_OUTPUT_HANDLE), err = missing(STD_ERROR_HANDLE);
    if (!out && !err) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (out) (void)std::freopen("CONOUT$", "w", stdout);
    if (err) (void)std::freopen("CONOUT$", "w", stderr);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Before any window exists: the taskbar groups by it.
    locator::configureWindowsAppIdentity(locator::systemWin32Api());
    useParentConsole();
    // The address line is read by programs: "\r\n" would end up in the token.
    (void)_setmode(_fileno(stdout), _O_BINARY);
#endif
    tdl::ignoreBrokenPipe();
    locator::keepLargeBlocksInHeap();
    std::vector<std::string> arguments = tdl::commandLineArguments(argc, argv);
    const std::string name = programName(arguments);
    if (!arguments.empty()) arguments.erase(arguments.begin());  // the program's own name
    // The uninstaller's last step (packaging/windows): no window, nothing else started.
    if (arguments.size() == 1 && arguments[0] == "--remove-cache") return locator::removeCacheFolder();
    Arguments args = parseArguments(arguments);
    const std::string usage = "Usage: " + name + kUsage;
    if (!args.error.empty()) {
        std::cerr << name << ": " << args.error << "\n\n" << usage;
        return 2;
    }
    std::string_view manifest = embedded::manifest().empty() ? std::string_view() : embedded::manifest()[0].data;
    locator::App app(locator::loadAppMetadata(manifest));
    if (!embedded::scanner().empty()) locator::setEmbeddedScannerPayload(embedded::scanner()[0].data);
    if (args.help) {
        std::cout << usage;
        return 0;
    }
    if (args.version) {
        auto info = app.GetAppInfo();
        std::cout << locator::kDefaultAppName << " " << info.version << "\n";
        return 0;
    }
    locator::BoundOperations ops(app);
    if (args.serve) return runServe(app, ops, args.port);
    locator::WindowOptions window;
    window.applicationID = std::string(locator::kAppUserModelID);
    window.pageFiles = embedded::frontend();
    if (auto shown = locator::runDesktopWindow(app, ops, window); !shown) {
        std::cerr << "Error: " << shown.error().message() << "\n";
    }
    return 0;
}
