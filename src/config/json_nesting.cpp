/*
 * Measures nesting in one pass over the raw bytes, without recursion or allocation, so that
 * LauncherConfig::LoadLocked can turn down a document before the parser sees it.
 */
#include "config/json_nesting.h"

namespace hv {

std::size_t JsonNestingDepth(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      // In [{"a":[]}] the depth climbs 1, 2, 3 and falls back to 0, giving 3.
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return deepest;  // not JSON; the parser says so
      if (--depth == 0) return deepest;
    } else if (depth == 0) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return deepest;  // the first value is a scalar
    } else if (c == '"') {
      inString = true;
    }
  }
  return deepest;
}

}  // namespace hv
