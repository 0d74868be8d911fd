/*
 * Settles whether a start runs as the first copy or hands over to a running one, and brings the
 * first copy's page back on request. claimInstance tries the mutex, then alternates between
 * looking for the other copy's window and waiting for the mutex. ShownPage records where the page
 * is, and showAgain picks its action from that.
 */
#include "shell/single_instance.hpp"

#include <algorithm>

namespace locator {

InstanceNames instanceNames(std::string_view userId) {
    const std::string name = "TESKDeviceLocator-" + std::string(userId);
    return {"Local\\" + name, name};
}

InstanceRole claimInstance(const InstanceApi& api, const InstanceNames& names, std::chrono::milliseconds patience,
                           std::chrono::milliseconds step) {
    switch (api.claim(names.mutex)) {
        case InstanceApi::Claim::Owned:
        case InstanceApi::Claim::Failed:  // two copies are better than none
            return InstanceRole::First;
        case InstanceApi::Claim::Taken:
            break;
    }
    // The first copy makes its window only after it has claimed the mutex.
    const auto tries = std::max<std::int64_t>(1, patience / std::max(step, std::chrono::milliseconds(1)));
    // The wait inside takeOver paces the loop: 10 s of patience in 100 ms steps gives 100 rounds.
    // Even zero patience gets one look for the window.
    for (std::int64_t i = 0; i < tries; ++i) {
        if (void* window = api.findWindow(names.window)) {
            return api.askToShow(window) ? InstanceRole::HandedOver : InstanceRole::NoAnswer;
        }
        if (api.takeOver(step)) return InstanceRole::First;
    }
    return InstanceRole::NoAnswer;
}

void ShownPage::inBrowser(int processId) {
    std::lock_guard lock(mu_);
    where_ = Where::Browser;
    processId_ = processId;
}

void ShownPage::inDefaultBrowser() {
    std::lock_guard lock(mu_);
    where_ = Where::DefaultBrowser;
}

void ShownPage::ended() {
    std::lock_guard lock(mu_);
    where_ = Where::Nowhere;
}

// The actions run under this non-recursive lock, so none may call back into this object.
void ShownPage::showAgain() {
    // Held throughout, so the page cannot end halfway through a request.
    std::lock_guard lock(mu_);
    switch (where_) {
        case Where::Nowhere:
            return;
        case Where::Browser:
            if (void* window = actions_.browserWindow(processId_)) return actions_.bringToFront(window);
            return actions_.startBrowserAgain();
        case Where::DefaultBrowser:
            return actions_.openInDefaultBrowser();
    }
}

}  // namespace locator
