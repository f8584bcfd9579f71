#include "update/archives/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "log/log.h"
#include "platform/command_line.h"
#include "platform/os.h"
#include "platform/system_folders.h"
#include "system/file_helpers.h"
#include "system/paths.h"
#include "update/transfer/inflate.h"

namespace hv {
namespace {

std::string JoinWindowsPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return (last == '\\' || last == '/') ? folder + name : folder + "\\" + name;
}

// Doubles the apostrophe and the UTF-8 forms of U+2018..U+201B (E2 80 98..9B).
std::string EscapeUtf8Literal(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'') {
      out += "''";
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const unsigned char third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        const std::string quote = text.substr(i, 3);
        out += quote + quote;
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// ---- in-process extraction -----------------------------------------------------------

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReaderPtr = std::unique_ptr<archive, ReaderDeleter>;
using WriterPtr = std::unique_ptr<archive, WriterDeleter>;

std::string ArchiveError(archive* a) {
  const char* message = archive_error_string(a);
  return message ? message : "unknown error";
}

// Zip archives, and the tar formats that the Windows fallback reads too.
ReaderPtr OpenReader(const std::string& path, std::string& error) {
  ReaderPtr reader(archive_read_new());
  if (!reader) {
    error = "cannot allocate an archive reader";
    return nullptr;
  }
  archive_read_support_format_zip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Windows: libarchive reads a narrow name in the C library's locale, not in the code page
  // the launcher's paths are in, so it gets the UTF-16 name.
  const int rc = os::IsWindows()
                     ? archive_read_open_filename_w(reader.get(), os::ToFsPath(path).wstring().c_str(), 64 * 1024)
                     : archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024);
  if (rc != ARCHIVE_OK) {
    error = ArchiveError(reader.get());
    return nullptr;
  }
  return reader;
}

const char* EntryName(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  return name ? name : archive_entry_pathname(entry);
}

// The entry's path relative to the destination with "/" separators (a "\" in a name made
// on Windows is a separator too, so one archive gives the same tree everywhere), or ""
// with `why` set when the entry must not be written.
std::string SafeEntryPath(const std::string& raw, std::string& why) {
  if (raw.empty()) {
    why = "entry without a name";
    return {};
  }
  RelativePathFault fault = RelativePathFault::kNone;
  if (std::optional<std::string> rel = SafeRelativePath(raw, &fault)) return *rel;
  switch (fault) {
    case RelativePathFault::kEmpty:
      return {};  // the destination itself ("./")
    case RelativePathFault::kClimbs:
      why = "entry path leaves the destination: " + raw;
      break;
    case RelativePathFault::kControl:
      why = "entry path with a control character";  // the name itself stays out of the log
      break;
    default:
      why = "absolute entry path: " + raw;
      break;
  }
  return {};
}

// The entry's name as stored (`raw`) and its safe relative path (`rel`); false with `error`
// set when the entry must not be written.
bool CheckedEntryPath(archive_entry* entry, std::string& raw, std::string& rel, std::string& error) {
  const char* name = EntryName(entry);
  raw = name ? name : "";
  std::string why;
  rel = SafeEntryPath(raw, why);
  if (why.empty()) return true;
  error = "refused " + why;
  return false;
}

std::string CapError(std::uint64_t total, std::uint64_t limit) {
  return "unpacked size " + std::to_string(total) + " exceeds free space minus " +
         std::to_string(kExtractionFreeSpaceMargin) + " bytes (" + std::to_string(limit) + " bytes)";
}

// Adds `size` to `total` unless the sum would pass `limit` (or overflow).
bool AddWithinLimit(std::uint64_t& total, std::uint64_t size, std::uint64_t limit, std::string& error) {
  if (size > limit - std::min(total, limit)) {
    const std::uint64_t sum = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    error = CapError(sum, limit);
    return false;
  }
  total += size;
  return true;
}

// Checks every entry, counts them and adds up the unpacked size, stopping as soon as it
// passes `limit`. Nothing is written.
bool ScanArchive(const std::string& path, std::uint64_t limit, std::uint64_t& total, std::uint64_t& entries,
                 std::string& error) {
  ReaderPtr reader = OpenReader(path, error);
  if (!reader) return false;
  total = 0;
  entries = 0;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    ++entries;
    std::string raw, rel;
    if (!CheckedEntryPath(entry, raw, rel, error)) return false;
    if (archive_entry_hardlink(entry) != nullptr) {
      error = "refused hard link entry: " + raw;
      return false;
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      error = "refused symbolic link entry: " + raw;
      return false;
    }
    if (type != AE_IFREG && type != AE_IFDIR) {
      error = "refused special file entry: " + raw;
      return false;
    }
    if (type == AE_IFDIR) continue;
    if (rel.empty()) {
      error = "refused file entry without a name: " + raw;
      return false;
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
      if (!AddWithinLimit(total, static_cast<std::uint64_t>(archive_entry_size(entry)), limit, error)) return false;
      continue;
    }
    // Streamed entries carry no size up front: count what they unpack to.
    char buffer[64 * 1024];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
      if (!AddWithinLimit(total, static_cast<std::uint64_t>(n), limit, error)) return false;
    }
    if (n < 0) {
      error = ArchiveError(reader.get());
      return false;
    }
  }
  if (rc != ARCHIVE_EOF) {
    error = ArchiveError(reader.get());
    return false;
  }
  return true;
}

// Copies the entry's data to `writer`, or only reads it when `writer` is null.
bool CopyEntryData(archive* reader, archive* writer, std::uint64_t& written, std::uint64_t limit,
                   std::string& error) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return true;
    if (rc < ARCHIVE_WARN) {
      error = ArchiveError(reader);
      return false;
    }
    written += size;
    // The scan trusts the sizes an archive declares; this catches one that lied.
    if (written > limit) {
      error = "archive unpacks to more than it declared";
      return false;
    }
    if (writer && archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      error = ArchiveError(writer);
      return false;
    }
  }
}

// Where a file entry is written until it is complete.
std::string StagingPath(const std::string& target) { return target + ".extracttmp"; }

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(os::ToFsPath(path), ec);
}

// Writes one entry below the destination. A file goes to its staging name first and is
// renamed over the target only when all of its data is on disk, so a crash or a failure
// mid-entry leaves the old file in place; a failure removes the staging file again.
bool WriteEntry(archive* reader, archive* writer, archive_entry* entry, const std::string& full,
                std::uint64_t& written, std::uint64_t total, std::string& error) {
  const bool isFile = archive_entry_filetype(entry) == AE_IFREG;
  const std::string staging = isFile ? StagingPath(full) : full;
  // Left by an unpack that was killed, or not the unpacker's at all (a link, a folder):
  // removed without following it; the disk writer then creates the file exclusively.
  if (isFile) RemoveWithoutFollowing(staging);
  if (os::IsWindows()) {
    archive_entry_copy_pathname_w(entry, os::ToFsPath(staging).wstring().c_str());  // see OpenReader
  } else {
    archive_entry_set_pathname(entry, staging.c_str());
  }
  bool ok = archive_write_header(writer, entry) >= ARCHIVE_WARN;
  if (!ok) error = ArchiveError(writer);
  // Streamed entries report no size (read as 0) until their data has been read, so the
  // data is copied whatever the header says.
  if (ok && isFile) ok = CopyEntryData(reader, writer, written, total, error);
  // Also closes the staging file after a failure, before it is removed.
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN && ok) {
    error = ArchiveError(writer);
    ok = false;
  }
  if (!isFile) return ok;
  std::error_code ec;
  if (ok && !os::ReplaceFile(staging, full, ec)) {
    error = "cannot move " + staging + " into place: " + ec.message();
    ok = false;
  }
  if (!ok) RemoveQuietly(staging);
  return ok;
}

// Reads every entry's data as unpacking would, writing nothing.
bool ReadAllData(const std::string& path, std::uint64_t total, std::string& error) {
  ReaderPtr reader = OpenReader(path, error);
  if (!reader) return false;
  std::uint64_t read = 0;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    std::string raw, rel;
    if (!CheckedEntryPath(entry, raw, rel, error)) return false;
    if (archive_entry_filetype(entry) == AE_IFREG && !CopyEntryData(reader.get(), nullptr, read, total, error)) {
      return false;
    }
  }
  if (rc != ARCHIVE_EOF) {
    error = ArchiveError(reader.get());
    return false;
  }
  return true;
}

}  // namespace

std::string PowerShellPathFor(const std::string& systemFolder) {
  if (systemFolder.empty()) return "powershell.exe";
  return JoinWindowsPath(JoinWindowsPath(JoinWindowsPath(systemFolder, "WindowsPowerShell"), "v1.0"),
                         "powershell.exe");
}

std::string TarPathFor(const std::string& systemFolder) {
  if (systemFolder.empty()) return "tar.exe";
  return JoinWindowsPath(systemFolder, "tar.exe");
}

std::string PowerShellPath() { return PowerShellPathFor(os::SystemFolder()); }

std::string TarPath() { return TarPathFor(os::SystemFolder()); }

std::string EscapePowerShellLiteral(const std::string& text) {
  if (!os::IsWindows()) return EscapeUtf8Literal(text);
  // Narrow text on Windows is in the ANSI code page, where the curly quotes have other
  // byte values (and some code pages use those bytes inside double-byte characters), so
  // the characters are found in a UTF-8 copy and the result converted back.
  try {
    const std::u8string utf8 = os::ToFsPath(text).u8string();
    const std::string escaped = EscapeUtf8Literal(std::string(utf8.begin(), utf8.end()));
    return os::FromFsPath(std::filesystem::path(std::u8string(escaped.begin(), escaped.end())));
  } catch (const std::exception&) {
    std::string out;
    for (char c : text) out += (c == '\'') ? std::string("''") : std::string(1, c);
    return out;
  }
}

HiddenCommand ExpandArchiveCommand(const std::string& powershell, const std::string& archive,
                                   const std::string& destination) {
  HiddenCommand command;
  command.application = powershell;
  const std::string script = "Expand-Archive -LiteralPath '" + EscapePowerShellLiteral(archive) +
                             "' -DestinationPath '" + EscapePowerShellLiteral(destination) + "' -Force";
  command.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
  command.commandLine = "\"" + powershell + "\" -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"" +
                        script + "\"";
  return command;
}

HiddenCommand TarExtractCommand(const std::string& tar, const std::string& archive,
                                const std::string& destination) {
  HiddenCommand command;
  command.application = tar;
  command.args = {"-xf", archive, "-C", destination};
  command.commandLine = "\"" + tar + "\" -xf " + QuoteForArgv(archive) + " -C " + QuoteForArgv(destination);
  return command;
}

bool RunHiddenProcess(const HiddenCommand& command, const std::string& successLine,
                      const std::string& failurePrefix) {
  const int code = os::RunHiddenAndWait(command.application, command.args);
  if (code == -1) {
    const char* label = os::IsWindows() ? " failed to start win32=" : " failed to start errno=";
    LogLine(failurePrefix + label + std::to_string(static_cast<unsigned>(os::LastErrorCode())) +
            " application=" + command.application);
    return false;
  }
  if (code != 0) {
    LogLine(failurePrefix + " exitCode=" + std::to_string(static_cast<unsigned>(code)));
    return false;
  }
  LogLine(successLine);
  return true;
}

bool ExtractArchiveInProcess(const std::string& archivePath, const std::string& destination, std::string& error,
                             std::uint64_t* entries, std::vector<std::string>* files) {
  // Unknown free space (0) sets no cap, as for a single inflated file.
  const std::uint64_t free = GetFreeDiskSpace(destination);
  std::uint64_t limit = UINT64_MAX;
  if (free != 0) limit = free > kExtractionFreeSpaceMargin ? free - kExtractionFreeSpaceMargin : 0;
  std::uint64_t total = 0, count = 0;
  if (!ScanArchive(archivePath, limit, total, count, error)) return false;
  if (entries) *entries = count;

  ReaderPtr reader = OpenReader(archivePath, error);
  if (!reader) return false;
  WriterPtr writer(archive_write_disk_new());
  if (!writer) {
    error = "cannot allocate a disk writer";
    return false;
  }
  // Permissions follow the entry minus the umask (no set-id bits). Entries are written by
  // absolute path below the destination; links already in the install folder (a data
  // folder moved to another disk) are followed as on Windows.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(os::ToFsPath(destination), ec).lexically_normal();
  if (ec) root = os::ToFsPath(destination);
  std::uint64_t written = 0;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    std::string raw, rel;
    if (!CheckedEntryPath(entry, raw, rel, error)) return false;  // the archive changed since the scan
    if (rel.empty()) continue;  // the destination itself
    const std::string full = os::FromFsPath(root / os::ToFsPath(rel));
    if (!WriteEntry(reader.get(), writer.get(), entry, full, written, total, error)) return false;
    if (files && archive_entry_filetype(entry) == AE_IFREG) files->push_back(rel);
  }
  if (rc != ARCHIVE_EOF) {
    error = ArchiveError(reader.get());
    return false;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    error = ArchiveError(writer.get());
    return false;
  }
  return true;
}

bool CheckArchiveInProcess(const std::string& archivePath, std::uint64_t& entries, std::string& error) {
  std::uint64_t total = 0;
  return ScanArchive(archivePath, UINT64_MAX, total, entries, error) && ReadAllData(archivePath, total, error);
}

bool ExtractZipArchive(const std::string& archivePath, const std::string& destination,
                       std::vector<std::string>* files) {
  ClearReadOnlyAlongPath(destination);
  if (!EnsureDirectory(destination)) {
    LogLine("[ERROR] failed to create zip extraction directory: " + destination);
    return false;
  }
  LogLine("[INFO] extracting zip archive: " + archivePath + " -> " + destination);

  // In process on every system: an external unpacker's exit code says nothing about what
  // it wrote (a PowerShell without Expand-Archive exits 0 having unpacked nothing), and
  // only this road applies the entry checks.
  std::string error;
  if (ExtractArchiveInProcess(archivePath, destination, error, nullptr, files)) {
    LogLine("[INFO] extracted zip archive successfully via libarchive: " + archivePath);
    return true;
  }
  LogLine("[ERROR] libarchive extraction failed for " + archivePath + " error=" + error);
  LogLine("[ERROR] all zip extraction methods failed for " + archivePath);
  return false;
}

}  // namespace hv
