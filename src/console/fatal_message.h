// A message that ends the run: raised from anywhere below the run control and caught only there.
#ifndef OSTRABEL_CONSOLE_FATAL_MESSAGE_H_
#define OSTRABEL_CONSOLE_FATAL_MESSAGE_H_

#include <cstdint>

#include "fs/path.h"

namespace ostrabel {

// Holds the complete text to print; an empty one ends the run without a further word. `code`,
// when not 0, is the system's code of the failure, printed with its text.
struct FatalMessage {
  PathString text;
  uint32_t code = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_FATAL_MESSAGE_H_
