#include "platform/terminal.h"

#include <unistd.h>

namespace hv::os {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace hv::os
