#pragma once
// Whether a standard stream is an interactive terminal, for tools that redraw a progress
// line in place on a terminal and print plain lines to files and pipes; and standard
// output kept for a machine-read stream alone.

#include <cstdio>

namespace hv::os {

bool StderrIsTerminal();
bool StdinIsTerminal();
// The width of the terminal on standard error in columns; 0 when unknown.
int StderrColumns();

// Hands the caller a private stream on what standard output was and points standard output
// at standard error from then on, so that anything else written there (a started program
// that inherits it, a stray print) lands on stderr instead of in the caller's stream. The
// private stream is not inherited by started programs. nullptr (nothing changed) when the
// descriptors cannot be duplicated.
std::FILE* TakeStdoutForOwnStream();

}  // namespace hv::os
