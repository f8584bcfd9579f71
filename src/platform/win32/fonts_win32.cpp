/*
 * Finds the Windows font folders and makes a font known: a registry value keeps it registered for
 * the current user, AddFontResourceEx loads it into the running session, and a broadcast tells
 * open windows. Each step is a separate call, so the caller decides the order.
 */
#include "platform/fonts.h"

#include <windows.h>

#include "platform/system_folders.h"

namespace hv::os {

std::string DefaultSystemFontsFolder() {
  const std::string windows = WindowsFolder();
  return windows.empty() ? std::string() : windows + "\\Fonts";
}

bool SystemFontsFolderIsTree() { return false; }

std::string UserFontsFolder(const std::string& dataDir) {
  std::string folder = dataDir;
  // "C:\Data" and "C:\Data\" both lead to "C:\Data\Microsoft\Windows\Fonts".
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder + "Microsoft\\Windows\\Fonts";
}

FontRegistration RegisterUserFont(const std::string& valueName, const std::string& fileName) {
  FontRegistration result;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0,
                            nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    result.outcome = FontRegistration::Outcome::KeyNotOpened;
    result.code = rc;
    return result;
  }
  // The size of a REG_SZ value includes its terminator, hence the + 1.
  rc = RegSetValueExA(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(fileName.c_str()),
                      static_cast<DWORD>(fileName.size() + 1));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    result.outcome = FontRegistration::Outcome::ValueNotSet;
    result.code = rc;
  }
  return result;
}

// Returns the number of fonts added; 0 means failure.
int LoadFontResource(const std::string& installedPath) {
  return AddFontResourceExA(installedPath.c_str(), 0, nullptr);
}

void BroadcastFontChange() {
  // A window that does not answer holds this up for at most 1000 ms, and hung ones are skipped.
  SendMessageTimeoutA(HWND_BROADCAST, WM_FONTCHANGE, 0, 0, SMTO_ABORTIFHUNG, 1000, nullptr);
}

const char* FontLoaderName() { return "AddFontResourceEx"; }

}  // namespace hv::os
