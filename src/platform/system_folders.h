#pragma once
// The Windows folders the launcher looks things up in (its tools and its system fonts).
// Both are asked for with a 260-character buffer; an answer that does not fit counts as
// no answer. On Linux there are no such folders: both return "".

#include <string>

namespace hv::os {

// GetWindowsDirectoryA: "C:\Windows" on a usual install; "" on failure.
std::string WindowsFolder();

// GetSystemDirectoryA: "C:\Windows\System32" on a usual install; "" on failure.
std::string SystemFolder();

}  // namespace hv::os
