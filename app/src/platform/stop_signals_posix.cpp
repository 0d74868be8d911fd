#include <pthread.h>

#include <csignal>
#include <mutex>

#include "platform/stop_signals.hpp"

namespace locator {

struct StopSignals::Impl {
    sigset_t signals;
    sigset_t previous;  // the creating thread's mask before
    std::mutex mu;
    bool woken = false;
    bool waiting = false;
    pthread_t waiter{};
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
    sigemptyset(&impl_->signals);
    sigaddset(&impl_->signals, SIGINT);
    sigaddset(&impl_->signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &impl_->signals, &impl_->previous);
}

StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr); }

void StopSignals::wait() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->woken) return;
        impl_->waiter = pthread_self();
        impl_->waiting = true;
    }
    // A wake() from here on leaves its signal pending for this thread: sigwait takes it.
    int sig = 0;
    sigwait(&impl_->signals, &sig);
    std::lock_guard lock(impl_->mu);
    impl_->waiting = false;
}

void StopSignals::wake() {
    std::lock_guard lock(impl_->mu);
    impl_->woken = true;
    if (impl_->waiting) pthread_kill(impl_->waiter, SIGTERM);
}

}  // namespace locator
