#pragma once
// Write access and elevation: when the launcher must restart itself with administrator
// rights, and the small system functions that go with it.

#include <string>
#include <vector>

#include "platform/command_line.h"  // QuoteArg, JoinQuotedArgs

namespace hv {

// True when the process is not elevated, the path lies under a protected system folder
// and a test write in its nearest existing folder fails.
bool NeedsElevation(const std::string& path);

// True when the absolute form of the path lies under one of ProtectedFolders().
bool IsProtectedLocation(const std::string& path);

// Windows: ProgramFiles, ProgramFiles(x86), ProgramW6432, WINDIR, SystemRoot, ProgramData,
// in that order, each through EnvironmentPath, unset ones left out. Linux: the fixed list
// of system folders.
std::vector<std::string> ProtectedFolders();

// Whether a file can be created in the path's nearest existing folder. The test file,
// "hv_write_test_<pid>_<n>.tmp", is gone again when this returns.
bool CanWriteToFolder(const std::string& path);

// Starts this executable again with administrator rights. Returns only on failure (false);
// on success the process ends with exit code 0 inside the call.
bool RelaunchElevated(const std::vector<std::string>& args);

// The running executable, lexically normalised; empty when it cannot be read.
std::string ExecutablePath();
// Its folder; empty when ExecutablePath is empty.
std::string ExecutableDir();

// Opens the URL with the desktop's handler. Logs either way.
bool OpenUrl(const std::string& url);

// The system folder picker; "" when cancelled or unavailable.
std::string PickInstallFolder();

}  // namespace hv
