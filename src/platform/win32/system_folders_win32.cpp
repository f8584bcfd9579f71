#include "platform/system_folders.h"

#include <windows.h>

namespace hv::os {
namespace {

// The 260-character rule shared by both queries: 0 is failure, a length of 260 or more
// means the buffer was too small.
template <typename Query>
std::string AskFolder(Query query) {
  char buffer[MAX_PATH] = {};
  UINT length = query(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::string(buffer, length);
}

}  // namespace

std::string WindowsFolder() {
  return AskFolder([](char* b, UINT n) { return GetWindowsDirectoryA(b, n); });
}

std::string SystemFolder() {
  return AskFolder([](char* b, UINT n) { return GetSystemDirectoryA(b, n); });
}

}  // namespace hv::os
