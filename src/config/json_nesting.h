#pragma once
// A bound on how deeply the launcher's own JSON files may nest. The parser keeps its own
// stack, but copying or writing a parsed document recurses once per level, so a file of a
// few hundred kilobytes of "[" would exhaust the thread's stack. No file the launcher
// writes comes near the bound; a deeper one is treated like any other unparsable file.

#include <cstddef>
#include <string_view>

namespace hv {

inline constexpr std::size_t kMaxJsonNesting = 64;

// Deepest nesting of arrays and objects in the first JSON value of `text` (a leading
// UTF-8 byte order mark and white space skipped; brackets inside strings do not count).
// The scan ends with that value, so text after it does not count either. 0 for a scalar.
std::size_t JsonNestingDepth(std::string_view text);

}  // namespace hv
