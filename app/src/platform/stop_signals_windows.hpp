#pragma once
// The console's control routine behind StopSignals, exposed so tests can deliver the
// events themselves: wine sends none to a program without a console window.
#include <windows.h>

namespace locator::windows {

// Ctrl+C, Ctrl+Break and the console window closing end the wait of every StopSignals
// alive (TRUE: handled); other events keep the system's handling (FALSE). On a close the
// system ends the process once this returns, so it returns only when no StopSignals is
// left, or after a few seconds, giving the server time to stop first.
BOOL WINAPI consoleStopHandler(DWORD event);

}  // namespace locator::windows
