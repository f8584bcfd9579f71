#include "platform/private_file.h"

#include <windows.h>

namespace hv::os {

bool WritePrivateFile(const std::string& path, const std::string& content, int& error) {
  error = 0;
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = static_cast<int>(::GetLastError());
    return false;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(content.size() - done > 0x40000000 ? 0x40000000 : content.size() - done);
    if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr)) {
      error = static_cast<int>(::GetLastError());
      break;
    }
    done += written;
  }
  if (error == 0 && !::FlushFileBuffers(file)) error = static_cast<int>(::GetLastError());
  ::CloseHandle(file);
  if (error != 0) {
    ::DeleteFileA(path.c_str());
    return false;
  }
  return true;
}

bool IsFileExistsError(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

}  // namespace hv::os
