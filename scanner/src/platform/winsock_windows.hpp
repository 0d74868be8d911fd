#pragma once
// What every Winsock user of the helper shares: the start-up call and the last error as text.
#include <string>

#include "tdl/error.hpp"

namespace scanner::platform {

// Raw Winsock needs its start-up call before the first socket; it stays up for the
// process's lifetime.
tdl::Status winsockReady();
// The calling thread's last Winsock error, as the system words it.
std::string socketError();

}  // namespace scanner::platform
