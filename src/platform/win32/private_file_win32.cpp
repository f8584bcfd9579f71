/*
 * Creates things that must not exist yet: a file written in full and flushed, or a temporary
 * folder with a random name. Both rely on a create call that fails when the name is taken, and
 * IsFileExistsError lets a caller recognise that case.
 */
#include "platform/private_file.h"

#include <windows.h>

#include <cstdio>
#include <random>

namespace hv::os {

bool WritePrivateFile(const std::string& path, const std::string& content, int& error) {
  error = 0;
  // CREATE_NEW guarantees that the file deleted on failure below is one this call created. Share
  // mode 0 keeps other opens out until the handle is closed.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = static_cast<int>(::GetLastError());
    return false;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(content.size() - done > 0x40000000 ? 0x40000000 : content.size() - done);
    if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr)) {
      error = static_cast<int>(::GetLastError());
      break;
    }
    done += written;
  }
  if (error == 0 && !::FlushFileBuffers(file)) error = static_cast<int>(::GetLastError());
  ::CloseHandle(file);
  // The handle has to be closed by now, since a file opened without sharing cannot be deleted.
  if (error != 0) {
    ::DeleteFileA(path.c_str());
    return false;
  }
  return true;
}

bool IsFileExistsError(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

std::string CreatePrivateTempFolder(const std::string& prefix, int& error) {
  error = 0;
  char base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathA(sizeof base, base);
  // A length above MAX_PATH is the buffer size needed, not a written path.
  if (length == 0 || length > MAX_PATH) {
    error = static_cast<int>(length == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW);
    return {};
  }
  std::random_device random;
  // CreateDirectory fails on anything already there, so a taken name is only tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    const std::string folder = std::string(base) + prefix + suffix;
    if (::CreateDirectoryA(folder.c_str(), nullptr)) return folder;
    error = static_cast<int>(::GetLastError());
    if (error != ERROR_ALREADY_EXISTS) return {};
  }
  // All 100 names were taken; error still holds ERROR_ALREADY_EXISTS.
  return {};
}

}  // namespace hv::os
