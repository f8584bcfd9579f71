/*
 * Collects what tells one file from another on Windows: size, times, file number and volume. Both
 * public functions obtain a handle, by path or from an open stream, and let IdentityOf query it; a
 * failed query gives no identity rather than a partial one.
 */
#include "platform/file_identity.h"

#include <io.h>
#include <windows.h>

namespace hv::os {

namespace {

std::optional<FileIdentity> IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(file, &info) ||
      !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  FileIdentity id;
  // The high half counts units of 4 GiB: high 1 and low 5 give 4294967301.
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.modifiedNs = basic.LastWriteTime.QuadPart * 100;
  id.changedNs = basic.ChangeTime.QuadPart * 100;
  id.fileNumber = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.volume = info.dwVolumeSerialNumber;
  return id;
}

}  // namespace

// FILE_FLAG_BACKUP_SEMANTICS lets folders be opened as well.
std::optional<FileIdentity> ReadFileIdentity(const std::string& path) {
  // Attributes only: the file is opened without read access to its data.
  HANDLE file = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileIdentity> id = IdentityOf(file);
  ::CloseHandle(file);
  return id;
}

std::optional<FileIdentity> ReadFileIdentity(std::FILE* file) {
  if (!file) return std::nullopt;
  // This handle still belongs to the stream, so it is not closed here.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return IdentityOf(handle);
}

}  // namespace hv::os
