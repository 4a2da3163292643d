// How an interruption ends the run: Ctrl-C, SIGINT, SIGTERM, SIGHUP and SIGPIPE on POSIX; Ctrl-C,
// Ctrl-Break and the closing of the console (or the session) on Windows.
//
// Outside a hold, an interruption ends the run at once, as the signal asks: on POSIX by the
// signal's own action, which a shell reports as 128 + the signal's number; on Windows with that
// code as exit code (130 for Ctrl-C, 149 for Ctrl-Break, 129 when the console is closed, 143 at
// logoff or shutdown). While a hold lives, an interruption waits, and when the last hold ends it
// ends the run in the same way. So a step that must not be cut in two, such as a file under a
// temporary name that goes back to its own, is finished or undone before the run ends. Output is
// written unbuffered, so nothing printed before is lost.
#ifndef OSTRABEL_CONSOLE_INTERRUPT_H_
#define OSTRABEL_CONSOLE_INTERRUPT_H_

namespace ostrabel {

// Makes interruptions behave as described above; call before the run. Calling it again does
// nothing more. On POSIX a signal that the program's caller ignores (nohup) stays ignored; on
// Windows Ctrl-C is taken also where the caller started the program with it ignored (in a
// process group of its own, or with "start /b").
void InstallInterruptHandler();

// While one lives, interruptions are held. Holds nest; they belong to the thread of the run.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
};

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_INTERRUPT_H_
