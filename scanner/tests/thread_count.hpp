#pragma once
// The number of threads this process runs now, as the system counts them; -1 when it
// cannot tell.
namespace scanner::testing {

int threadCount();

}  // namespace scanner::testing
