// Interruptions on Windows: the console calls the handler on a thread of its own. Outside a hold
// it ends the process at once; inside one it leaves the exit code for the end of the last hold
// and waits there, since returning would let the system go on (Ctrl-C) or end the process
// before the hold is over (closing the console).
#include <windows.h>

#include <atomic>

#include "console/interrupt.h"

namespace ostrabel {
namespace {

std::atomic<int> holds{0};
std::atomic<UINT> heldExitCode{0};
bool installed = false;

// 128 + the number of the signal each event stands for.
UINT ExitCodeOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return 128 + 2;       // SIGINT
    case CTRL_BREAK_EVENT: return 128 + 21;  // SIGBREAK
    case CTRL_CLOSE_EVENT: return 128 + 1;   // SIGHUP: the console went away
    default: return 128 + 15;                // SIGTERM: logoff or shutdown
  }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  UINT code = ExitCodeOf(event);
  // The code is left before the holds are looked at, and the last hold looks at the code after
  // it has ended, so that one of the two threads always sees the other.
  heldExitCode.store(code);
  if (holds.load() == 0) ExitProcess(code);
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void InstallInterruptHandler() {
  if (installed) return;
  // A program started in a process group of its own (or with "start /b") begins with Ctrl-C
  // ignored. Taken all the same, Ctrl-C sent to that group by the program that started this one
  // ends the run through the holds, as a key press does; Wine sends no Ctrl-Break to a group.
  SetConsoleCtrlHandler(nullptr, FALSE);
  installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

InterruptHold::InterruptHold() { holds.fetch_add(1); }

InterruptHold::~InterruptHold() {
  if (holds.fetch_sub(1) != 1) return;
  UINT code = heldExitCode.load();
  if (code != 0) ExitProcess(code);
}

}  // namespace ostrabel
