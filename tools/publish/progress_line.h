#pragma once
// The progress of a long publish as one line on stderr, redrawn in place: files and bytes
// done of the total, and the rate. Only on a terminal; a log file or pipe gets nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>

namespace hv::publish {

class ProgressLine {
 public:
  ProgressLine(std::size_t totalFiles, std::uint64_t totalBytes);

  std::atomic<std::size_t> files{0};
  std::atomic<std::uint64_t> bytes{0};

  void Draw();
  // The last state, and the line ended so that later output starts below it.
  void Finish();

 private:
  bool enabled_;
  std::size_t totalFiles_;
  std::uint64_t totalBytes_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace hv::publish
