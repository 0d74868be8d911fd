#pragma once
// What the desktop shell (the window, or the headless --serve transport) gives the App:
// its application context, the event channel to the page and the OS integrations.
#include <string>

#include "tdl/context.hpp"

namespace locator {

class Shell {
public:
    virtual ~Shell() = default;
    // The application's root cancellation context; every scan derives from it.
    virtual tdl::Context context() const = 0;
    // Sends a named event with one JSON payload (given as JSON text) to the page.
    // Never fails and never blocks on the page.
    virtual void emitEvent(const std::string& name, const std::string& payloadJson) = 0;
};

}  // namespace locator
