#include "platform/file_identity.h"

#include <windows.h>

namespace hv::os {

std::optional<FileIdentity> ReadFileIdentity(const std::string& path) {
  // Attributes only: the file is opened without read access to its data.
  HANDLE file = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool ok = ::GetFileInformationByHandle(file, &info) &&
                  ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
  ::CloseHandle(file);
  if (!ok) return std::nullopt;
  FileIdentity id;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.modifiedNs = basic.LastWriteTime.QuadPart * 100;
  id.changedNs = basic.ChangeTime.QuadPart * 100;
  id.fileNumber = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.volume = info.dwVolumeSerialNumber;
  return id;
}

}  // namespace hv::os
