#pragma once
// Unpacking a zip archive into a folder.
//
// The archive is read in-process with libarchive on every system. Every entry is checked
// before anything is written: an entry that is absolute, climbs out with "..", or is a
// symbolic or hard link refuses the whole archive, and so does an unpacked total that
// would leave less than 64 MiB free. No external program runs.
//
// The PowerShell and tar.exe command-line builders below are no longer used by the launcher
// or its helper, which unpack in process on both systems; they stay, with their tests, for
// a tool that must hand an archive to those programs.

#include <cstdint>
#include <string>
#include <vector>

namespace hv {

// True when the archive was unpacked into `destination` (created when missing). `files`,
// when given, receives the paths of the files it wrote, relative to `destination` and "/"
// separated.
bool ExtractZipArchive(const std::string& archive, const std::string& destination,
                       std::vector<std::string>* files = nullptr);

// Windows PowerShell in the system folder, or the bare "powershell.exe" when the system
// folder cannot be determined. The *For forms take the system folder ("" = unknown).
std::string PowerShellPath();
std::string PowerShellPathFor(const std::string& systemFolder);

// tar.exe in the system folder, or the bare "tar.exe".
std::string TarPath();
std::string TarPathFor(const std::string& systemFolder);

// Escapes text for a PowerShell single-quoted literal: every apostrophe and every
// character PowerShell also reads as one (U+2018 to U+201B) is doubled. Windows looks for
// them in a UTF-8 copy of the ANSI text, so no code page can hide or split them.
std::string EscapePowerShellLiteral(const std::string& text);

// A program named explicitly, its arguments, and the command line they make on Windows.
struct HiddenCommand {
  std::string application;
  std::vector<std::string> args;
  std::string commandLine;
};

// `"<powershell>" -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command
// "Expand-Archive -LiteralPath '<archive>' -DestinationPath '<destination>' -Force"`.
HiddenCommand ExpandArchiveCommand(const std::string& powershell, const std::string& archive,
                                   const std::string& destination);

// `"<tar>" -xf "<archive>" -C "<destination>"`, each path quoted so that it reaches tar.exe
// unchanged.
HiddenCommand TarExtractCommand(const std::string& tar, const std::string& archive,
                                const std::string& destination);

// Runs the command without a window and waits for it. Logs `successLine` on exit code 0,
// else `failurePrefix` + " exitCode=" + code, or + " failed to start ..." when it could not
// be started. True on exit code 0.
bool RunHiddenProcess(const HiddenCommand& command, const std::string& successLine,
                      const std::string& failurePrefix);

// The unpacking of the launcher and its helper on both systems: checks every entry, then
// unpacks. Each file is written under a temporary name beside its target (target +
// ".extracttmp") and renamed into place once complete, so no target is ever seen
// half-written. On failure `error` says why, nothing was written when the check refused
// it, and no temporary file stays behind. `entries`, when given, receives the number of
// entries the archive holds; `files`, when given, the paths of the files written, relative
// to `destination` and "/" separated.
bool ExtractArchiveInProcess(const std::string& archive, const std::string& destination, std::string& error,
                             std::uint64_t* entries = nullptr, std::vector<std::string>* files = nullptr);

// The same checks without writing anything: every entry as the unpacking checks it, then
// every entry's data read as the unpacking reads it (so an archive that unpacks to more than
// it declares is refused too). No free-space cap. For tools that vet an archive before
// publishing it.
bool CheckArchiveInProcess(const std::string& archive, std::uint64_t& entries, std::string& error);

}  // namespace hv
