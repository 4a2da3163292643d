// The exit codes of the program, the one place they are written.
#ifndef OSTRABEL_APP_EXIT_CODES_H_
#define OSTRABEL_APP_EXIT_CODES_H_

namespace ostrabel {

// The run reached its end without an error line; also "--help" and "--version".
constexpr int kExitSuccess = 0;
// The run reached its end, but wrote at least one error line to standard error: a pair it could
// not compare or replace, a folder or a file it could not read, a backup name left behind.
constexpr int kExitIncomplete = 1;
// The run ended early, or its output was lost: a command-line error, the help screen of "/?", a
// failed folder enumeration, standard output that could not be written. 255 on POSIX.
constexpr int kExitFailure = -1;

}  // namespace ostrabel

#endif  // OSTRABEL_APP_EXIT_CODES_H_
