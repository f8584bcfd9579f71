#include "platform/terminal.h"

#include <cstdio>
#include <io.h>

namespace hv::os {

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace hv::os
