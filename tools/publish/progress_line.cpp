/*
 * Turns the public atomic counters, which the code doing the work advances, into a status line
 * each time Draw is called.
 */
#include "progress_line.h"

#include <cstdio>

#include "platform/terminal.h"

namespace hv::publish {

// A total of zero files also disables the line; the rate's clock starts here.
ProgressLine::ProgressLine(std::size_t totalFiles, std::uint64_t totalBytes)
    : enabled_(hv::os::StderrIsTerminal() && totalFiles > 0),
      totalFiles_(totalFiles),
      totalBytes_(totalBytes),
      start_(std::chrono::steady_clock::now()) {}

void ProgressLine::Draw() {
  if (!enabled_) return;
  constexpr double kMiB = 1024.0 * 1024.0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double done = static_cast<double>(bytes.load()) / kMiB;
  // Average since construction, not current speed: 300 MiB after 60 seconds gives 5.0; zero
  // elapsed time gives 0 instead of a division by zero.
  const double rate = seconds > 0 ? done / seconds : 0;
  // "\r" goes back to the start of the line and "\033[K" clears what a longer line left.
  std::fprintf(stderr, "\r%zu/%zu files, %.1f/%.1f MiB, %.1f MiB/s\033[K", files.load(), totalFiles_, done,
               static_cast<double>(totalBytes_) / kMiB, rate);
  std::fflush(stderr);
}

void ProgressLine::Finish() {
  // Without this check a redirected stderr would still receive the newline.
  if (!enabled_) return;
  Draw();
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace hv::publish
