#pragma once
// swapkin: the self-update helper. The launcher starts it with (launcher executable,
// downloaded package, launcher pid) and exits; swapkin waits for that process to end,
// unpacks the package over the launcher's folder, deletes the package and starts the
// launcher again. It writes "swapkin.log" in its working directory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv::helper {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = -1;

// The launcher's programs, relative to its folder; each gets its execute bits after an
// unpacking (Linux).
inline constexpr const char* kLauncherExecutables[] = {"halvorn", "halvorn-cli", "halvorn-publish",
                                                       "helper/swapkin"};

// The whole program: `args` are the arguments after the program name. 0 when the launcher
// was restarted, -1 on every failure.
int RunSwapkin(const std::vector<std::string>& args);

// Appends message + "\n" to "swapkin.log" in the working directory; failures are ignored.
void HelperLogLine(const std::string& message);

// A process id written as unsigned decimal digits that fit 32 bits; nullopt for anything
// else (signs, spaces, other characters, overflow, empty text).
std::optional<std::uint32_t> ParseWaitPid(const std::string& text);

// The folder part of a path ("\" and "/" both separate), trailing separators removed; a
// file directly under the root gives the root itself, a bare file name gives "".
std::string DestinationFolder(const std::string& executable);

}  // namespace hv::helper
