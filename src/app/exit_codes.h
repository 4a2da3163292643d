// The exit codes of the program, the one place they are written.
#ifndef OSTRABEL_APP_EXIT_CODES_H_
#define OSTRABEL_APP_EXIT_CODES_H_

namespace ostrabel {

constexpr int kExitSuccess = 0;
// After a command-line error, the help screen or a failed folder enumeration; 255 on POSIX.
constexpr int kExitFailure = -1;

}  // namespace ostrabel

#endif  // OSTRABEL_APP_EXIT_CODES_H_
