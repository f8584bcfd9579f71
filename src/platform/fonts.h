#pragma once
// The operating-system side of installing a font for the current user. Which files are
// installed, and when a copy is needed, is decided above this layer.
//
// Windows: the per-user fonts folder under LOCALAPPDATA, a value under the user's Fonts
// registry key, AddFontResourceExA and the WM_FONTCHANGE broadcast.
// Linux: "<data dir>/fonts", no registration, and fontconfig's cache refreshed with
// `fc-cache -f <folder>` when fc-cache is installed.

#include <string>

namespace hv::os {

// Where the system's own fonts live: "<Windows folder>\Fonts" ("" when the Windows folder
// is unknown); Linux "/usr/share/fonts".
std::string DefaultSystemFontsFolder();

// True when fonts sit in subfolders of the system fonts folder (Linux) rather than
// directly in it (Windows).
bool SystemFontsFolderIsTree();

// The per-user fonts folder below the per-user application data folder.
std::string UserFontsFolder(const std::string& dataDir);

struct FontRegistration {
  enum class Outcome { Registered, KeyNotOpened, ValueNotSet };
  Outcome outcome = Outcome::Registered;
  long code = 0;  // the registry's error code on failure
};

// Records the installed font for the user: value `valueName` (REG_SZ, data `fileName`
// with its terminating NUL) under HKCU\Software\Microsoft\Windows NT\CurrentVersion\Fonts.
// Linux: nothing to record; always Registered.
FontRegistration RegisterUserFont(const std::string& valueName, const std::string& fileName);

// Makes the installed font usable in this session. Returns the number of fonts added
// (AddFontResourceExA); Linux: 1 when fontconfig's cache of the font's folder was
// refreshed or fontconfig is not installed, 0 when fc-cache failed.
int LoadFontResource(const std::string& installedPath);

// Tells running programs that the font set changed (Windows: WM_FONTCHANGE to every
// top-level window, at most 1000 ms per hung window). Linux: nothing.
void BroadcastFontChange();

// The mechanism's name as log lines spell it: "AddFontResourceEx" or "fc-cache".
const char* FontLoaderName();

}  // namespace hv::os
