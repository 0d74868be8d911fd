#include "platform/stop_signals_windows.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/stop_signals.hpp"

namespace locator {

struct StopSignals::Impl {
    // Manual reset: a stop that comes before the wait is not lost.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

namespace {
std::mutex aliveMu;
std::condition_variable aliveChanged;
std::vector<HANDLE> alive;  // the stop events of every StopSignals
}  // namespace

BOOL WINAPI windows::consoleStopHandler(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    std::unique_lock lock(aliveMu);
    for (HANDLE stop : alive) SetEvent(stop);
    // The system allows a closing console five seconds.
    if (event == CTRL_CLOSE_EVENT) aliveChanged.wait_for(lock, std::chrono::seconds(4), [] { return alive.empty(); });
    return TRUE;
}

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
    {
        std::lock_guard lock(aliveMu);
        alive.push_back(impl_->stop);
    }
    SetConsoleCtrlHandler(windows::consoleStopHandler, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(windows::consoleStopHandler, FALSE);
    {
        std::lock_guard lock(aliveMu);
        std::erase(alive, impl_->stop);
    }
    aliveChanged.notify_all();
    CloseHandle(impl_->stop);
}

void StopSignals::wait() { WaitForSingleObject(impl_->stop, INFINITE); }

void StopSignals::wake() { SetEvent(impl_->stop); }

}  // namespace locator
