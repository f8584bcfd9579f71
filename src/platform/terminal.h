#pragma once
// Whether a standard stream is an interactive terminal, for tools that redraw a progress
// line in place on a terminal and print plain lines to files and pipes.

namespace hv::os {

bool StderrIsTerminal();
bool StdinIsTerminal();
// The width of the terminal on standard error in columns; 0 when unknown.
int StderrColumns();

}  // namespace hv::os
