// Interruptions on POSIX: the signals keep their default action, which ends the run at once, and a
// hold blocks them, so that the kernel keeps one that arrives until the hold ends and then lets it
// take its action. SIGPIPE is held too: a reader of standard error that goes away must not end
// the run halfway through a replacement either.
#include <signal.h>

#include <initializer_list>

#include "console/interrupt.h"

namespace ostrabel {
namespace {

int holds = 0;
sigset_t maskBeforeHold;

}  // namespace

void InstallInterruptHandler() {}

InterruptHold::InterruptHold() {
  if (holds++ > 0) return;
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&held, signal);
  sigprocmask(SIG_BLOCK, &held, &maskBeforeHold);
}

InterruptHold::~InterruptHold() {
  if (--holds > 0) return;
  // A signal that arrived meanwhile takes its action here, before this call returns.
  sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}

}  // namespace ostrabel
