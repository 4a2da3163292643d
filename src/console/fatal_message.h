// A message that ends the run: raised from anywhere below the run control and caught only there.
#ifndef OSTRABEL_CONSOLE_FATAL_MESSAGE_H_
#define OSTRABEL_CONSOLE_FATAL_MESSAGE_H_

#include "fs/path.h"

namespace ostrabel {

// Holds the complete text to print; an empty one ends the run without a further word.
struct FatalMessage {
  PathString text;
};

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_FATAL_MESSAGE_H_
