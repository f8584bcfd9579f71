#pragma once
// Whether a standard stream is an interactive terminal, for tools that redraw a progress
// line in place on a terminal and print plain lines to files and pipes.

namespace hv::os {

bool StderrIsTerminal();

}  // namespace hv::os
