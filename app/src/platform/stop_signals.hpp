#pragma once
// Ctrl+C and termination requests for the headless server: one thread waits for them.
#include <memory>

namespace locator {

class StopSignals {
public:
    // Takes the stop requests away from the ordinary handling (which would end the
    // process at once) for this thread and every thread it starts afterwards: create it
    // before any other thread.
    StopSignals();
    // Gives the creating thread its ordinary handling back.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Blocks until a stop is requested or wake() is called. One waiter at a time.
    void wait();
    // Ends a wait() that is running or about to run.
    void wake();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace locator
