#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/os_integration.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

namespace fs = std::filesystem;

// The program's path: as given when it names a path, else the first executable match
// on $PATH (resolved here, so that nothing but exec runs after the fork).
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    for (const auto& dir : tdl::split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
        if (dir.empty()) continue;
        std::string candidate = std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Starts argv in a session of its own and does not wait for it: a grandchild, so that
// nobody has to reap it and our process group's end does not take it along.
tdl::Status launchDetached(const std::vector<std::string>& argv) {
    std::string program = findProgram(argv.front());
    if (program.empty()) return tdl::fail("start " + argv.front() + ": not found");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return tdl::fail("start " + argv.front() + ": fork failed");
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            execv(program.c_str(), args.data());
            _exit(127);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

}  // namespace

tdl::Status openInDefaultBrowser(const std::string& url) {
    const char* browser = std::getenv("BROWSER");
    if (browser != nullptr && *browser != '\0') {
        // $BROWSER may list several programs separated by ":"; the first is used.
        auto programs = tdl::split(browser, ':');
        if (!programs.empty() && !programs.front().empty()) return launchDetached({programs.front(), url});
    }
    return launchDetached({"xdg-open", url});
}

std::string defaultExportDirectory() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    if (home.empty()) return {};
    std::error_code ec;
    fs::path downloads = fs::path(home) / "Downloads";
    if (fs::is_directory(downloads, ec)) return downloads.string();
    return home;
}

const char* platformName() { return "linux"; }

}  // namespace locator
