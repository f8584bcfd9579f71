/*
 * Applies the options that a client's settings select, each a local zip archive unpacked below the
 * install folder. The stored settings are turned into option names, and each name passes through
 * path checks, extraction, the installed-files record and font installation, in that order. Return
 * values report whether the work succeeded, while the error sink receives the key of a message
 * when a folder cannot be written. A font that fails to install is logged but does not fail its
 * option. The set of fonts already loaded is shared by the whole process and guarded by a mutex.
 */
#include "update/archives/client_options.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "config/installed_files.h"
#include "log/log.h"
#include "platform/fonts.h"
#include "platform/os.h"
#include "system/file_helpers.h"
#include "system/paths.h"
#include "update/error_keys.h"
#include "update/archives/zip_extract.h"

namespace hv {
namespace fs = std::filesystem;

namespace {

// Fonts this process loaded into the session, as "<installed path>:<sha256>": the same
// content is loaded only once, a changed file again.
std::mutex loadedFontsMutex;
// The set is created on the first call. A caller must hold loadedFontsMutex for as long as it uses
// the reference.
std::set<std::string>& LoadedFontKeys() {
  static std::set<std::string> keys;
  return keys;
}

// Works on the text of the path alone, so it also serves paths that do not exist yet.
std::string Normal(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // Normalising keeps a trailing separator, which leaves an empty file name: "data/" is cut to
  // "data" here, so both spellings give one text. A bare root has no relative part and stays
  // whole.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  p.make_preferred();
  return os::FromFsPath(p);
}

// The extension from the last "." of the file name, lower-cased; "." and ".." have none.
std::string LowerExtension(const fs::path& path) {
  const std::string name = os::FromFsPath(path.filename());
  if (name == "." || name == "..") return {};
  // A file named just ".ttf" has the extension ".ttf" here, whereas path::extension() would give
  // none.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes above 0x7F can have as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// A manifest path below the install folder as a local path: the normalised form when the
// path rule accepts it, else the text as given (for the log line that refuses it).
fs::path BelowInstall(const fs::path& install, const std::optional<std::string>& safe, std::string text) {
  if (safe) return install / os::ToFsPath(*safe);
  // Outside Windows a backslash is an ordinary file name character, so it has to be replaced for
  // the path to split into folders.
  if (!os::IsWindows()) std::replace(text.begin(), text.end(), '\\', '/');
  return install / os::ToFsPath(text);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare() clamps the length to the text, so a text shorter than the prefix is simply unequal.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Linux keeps fonts in subfolders of the system folder; Windows directly in it.
bool SystemHasFont(const std::string& systemFolder, const std::string& name) {
  // The direct look-up comes first because it spares the walk through the whole tree.
  if (IsRegularFileIn(systemFolder, name)) return true;
  if (!os::SystemFontsFolderIsTree()) return false;
  std::error_code ec;
  const fs::path target = os::ToFsPath(name);
  // A failure to open or advance the walk ends it and counts as "not found", so the font then goes
  // on to the per-user installation instead of raising an exception.
  for (fs::recursive_directory_iterator it(os::ToFsPath(systemFolder), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    // The entry itself must be a regular file; a symbolic link with the right name does not count.
    if (it->path().filename() == target && it->symlink_status(statusError).type() == fs::file_type::regular) {
      return true;
    }
  }
  return false;
}

// The stored value of a setting, or nullptr when the client has none.
const nlohmann::json* StoredSetting(const nlohmann::json& custom, const std::string& id) {
  if (!custom.is_object()) return nullptr;
  const auto it = custom.find(id);
  return it == custom.end() ? nullptr : &*it;
}

// A select's value: a stored text as it is, a stored boolean as "true"/"false", anything
// else (or nothing stored) the default.
std::string SelectedValue(const ClientSettingDef& def, const nlohmann::json* stored) {
  if (stored && stored->is_string()) return stored->get<std::string>();
  if (stored && stored->is_boolean()) return stored->get<bool>() ? "true" : "false";
  return def.default_value;
}

// A toggle is on for a stored true or the text "true"; other texts are off; any other
// type (or nothing stored) takes the default.
bool ToggleIsOn(const ClientSettingDef& def, const nlohmann::json* stored) {
  if (stored && stored->is_boolean()) return stored->get<bool>();
  if (stored && stored->is_string()) return stored->get<std::string>() == "true";
  return def.default_bool;
}

// Loads the font into the session unless this content was loaded already. Returns the
// loader's count, or nothing when it was loaded before. The log is written by the caller
// after the lock is released: no two locks are ever held at once.
std::optional<int> LoadFontOnce(const std::string& key, const std::string& installedPath) {
  std::lock_guard<std::mutex> lock(loadedFontsMutex);
  // The key goes in before the load and comes out again if no font was added, so a later attempt
  // with the same content can try again. Holding the lock across both steps keeps two threads from
  // loading the same font.
  if (!LoadedFontKeys().insert(key).second) return std::nullopt;
  const int added = os::LoadFontResource(installedPath);
  if (added <= 0) LoadedFontKeys().erase(key);
  return added;
}

// The option's archive and extraction folder below the install folder. False, logged, when
// the source is remote, empty or compressed, or either path leaves the install folder.
bool ResolveOptionPaths(const std::string& name, const ManifestOption& option, const std::string& installPath,
                        const std::string& clientId, std::string& archive, std::string& folder) {
  const std::string& source = option.source;
  if (StartsWith(source, "http://") || StartsWith(source, "https://")) {
    LogLine("[ERROR] option source must be local, not remote: " + name + " source=" + source);
    return false;
  }
  // Leading separators are dropped, so "/options/a.zip" means "options/a.zip" below the install
  // folder and not a path from the root.
  const std::size_t first = source.find_first_not_of("/\\");
  const std::string rest = first == std::string::npos ? std::string() : source.substr(first);
  if (rest.empty()) {
    LogLine("[ERROR] option source missing: " + name);
    return false;
  }
  if (EndsWith(rest, ".gz")) {
    LogLine("[ERROR] compressed option sources are not supported: " + name + " source=" + rest);
    return false;
  }

  const fs::path install = os::ToFsPath(installPath);
  const std::optional<std::string> sourceRel = SafeRelativePath(rest);
  // The archive path is filled in even when the rule refused it, because the log line below prints
  // it.
  archive = Normal(BelowInstall(install, sourceRel, rest));
  if (!sourceRel) {
    LogLine("[ERROR] option path leaves the install folder: " + name + " path=" + archive);
    LogLine("[ERROR] option source missing: " + name);
    return false;
  }
  RelativePathFault fault = RelativePathFault::kNone;
  // The fault tells an empty path from a forbidden one; both come back without a value.
  const std::optional<std::string> extractRel = SafeRelativePath(option.extract, &fault);
  // An empty extract ("", ".", "./") names the install folder itself.
  const bool intoInstall = fault == RelativePathFault::kEmpty;
  folder = intoInstall ? Normal(install) : Normal(BelowInstall(install, extractRel, option.extract));
  if (!extractRel && !intoInstall) {
    LogLine("[ERROR] option path leaves the install folder: " + name + " path=" + folder);
    LogLine("[ERROR] failed to prepare option extraction path client=" + clientId + " path=" + folder);
    return false;
  }
  return true;
}

// What an option archive unpacked is the launcher's as much as the manifest's files: it
// joins the installed-files record, so that an uninstall removes it too.
void RecordUnpackedFiles(const UpdatePlan& plan, const std::string& folder, const std::vector<std::string>& files) {
  if (files.empty()) return;
  // Both paths are normalised first because lexically_relative compares them element by element
  // without looking at the disk.
  const fs::path install = os::ToFsPath(plan.installPath).lexically_normal();
  const fs::path base = os::ToFsPath(folder).lexically_normal().lexically_relative(install);
  std::vector<std::string> relative;
  for (const std::string& file : files) {
    // The archive's names are relative to the extraction folder, the record's to the install
    // folder. With install "/games/x" and folder "/games/x/data", "fonts/a.ttf" becomes
    // "data/fonts/a.ttf"; when the two folders are the same, base is "." and the name is used
    // alone.
    std::string path = os::FromFsPath(base.empty() || base == "." ? os::ToFsPath(file) : base / os::ToFsPath(file));
    if (os::IsWindows()) std::replace(path.begin(), path.end(), '\\', '/');
    // A name that the path rule refuses is left out of the record.
    if (const auto safe = SafeRelativePath(path)) relative.push_back(*safe);
  }
  const fs::path record = InstalledFilesPath(plan.clientId);
  // The stored record is loaded and merged before saving, because saving the new names alone would
  // lose the files recorded earlier. A failed save is only a warning: the option is already
  // unpacked by then.
  if (!SaveInstalledFiles(record, MergeInstalledFiles(LoadInstalledFiles(record, plan.installPath), plan.installPath,
                                                      relative))) {
    LogLine("[WARN] unable to save installed files record client=" + plan.clientId);
  }
}

}  // namespace

FontFolders DefaultFontFolders() { return {os::LocalAppDataDir(), os::DefaultSystemFontsFolder()}; }

// Fails for a client the configuration does not know, but succeeds when the plan holds no settings
// for it, since there is nothing to apply. Settings are handled in the plan's order, so where two
// archives contain the same file, the later one is unpacked last. Definitions of a type other than
// select and toggle are passed over.
bool ApplyConfiguredOptions(const UpdatePlan& plan, const LauncherConfig& config, ErrorKeySink& errors,
                            const FontFolders& fonts) {
  // The `stored` pointers below point into this entry, so it must outlive the loop.
  const std::optional<ClientEntry> entry = config.FindClient(plan.clientId);
  if (!entry) return false;
  const auto settings = plan.clientSettings.find(plan.clientId);
  if (settings == plan.clientSettings.end() || settings->second.empty()) return true;

  bool result = true;
  for (const ClientSettingDef& def : settings->second) {
    const nlohmann::json* stored = StoredSetting(entry->custom_settings, def.id);
    if (def.type == "select") {
      const std::string value = SelectedValue(def, stored);
      // The first choice with the value decides. A stored value that matches no choice applies
      // nothing and is not an error.
      for (const SettingChoice& choice : def.choices) {
        if (choice.value != value) continue;
        // After the first failure the loop still runs on, but no further option is applied; the
        // toggles below get the same effect from the short-circuit of &&.
        if (result) result = ApplyConfiguredOption(plan, errors, choice.option, fonts);
        break;
      }
    } else if (def.type == "toggle") {
      if (ToggleIsOn(def, stored)) {
        result = result && ApplyConfiguredOption(plan, errors, def.enabled_option, fonts);
      } else if (!def.skip_if_unchecked) {
        result = result && ApplyConfiguredOption(plan, errors, def.disabled_option, fonts);
      }
    }
  }
  return result;
}

// An empty name or an option missing from the manifest counts as success here, so a setting can
// have a choice without an archive. ApplyOptionArchive treats a missing option as a failure.
bool ApplyConfiguredOption(const UpdatePlan& plan, ErrorKeySink& errors, const std::string& name,
                           const FontFolders& fonts) {
  if (name.empty()) return true;
  if (plan.options.find(name) == plan.options.end()) {
    LogLine("[INFO] configured option not present in manifest, skipping: " + name);
    return true;
  }
  return ApplyOptionArchive(plan, errors, name, fonts);
}

// Checks everything it can before it writes: the option, the install path, both resolved paths and
// the archive's presence come before the folder is created, so those failures leave the disk
// untouched.
bool ApplyOptionArchive(const UpdatePlan& plan, ErrorKeySink& errors, const std::string& name,
                        const FontFolders& fonts) {
  const auto found = plan.options.find(name);
  if (found == plan.options.end()) {
    LogLine("[ERROR] option not found in manifest: " + name);
    return false;
  }
  const ManifestOption option = found->second;
  if (plan.installPath.empty()) {
    LogLine("[ERROR] cannot apply option, client not found: " + plan.clientId);
    return false;
  }

  std::string archive, folder;
  if (!ResolveOptionPaths(name, option, plan.installPath, plan.clientId, archive, folder)) return false;

  if (!PathExists(archive)) {
    LogLine("[ERROR] local option archive missing: " + name + " path=" + archive);
    return false;
  }

  if (!EnsureDirectory(folder)) {
    std::string key = WriteAccessErrorKey(folder);
    // A folder that cannot be prepared always sets a key, with a general one as the fallback. The
    // extraction below sets one only when WriteAccessErrorKey names a cause, since a failed
    // extraction need not be a matter of write access.
    errors.SetErrorKey(key.empty() ? "error_folder_not_writable" : key);
    LogLine("[ERROR] failed to prepare option extraction path client=" + plan.clientId + " path=" + folder);
    return false;
  }

  LogLine("[INFO] applying local option archive option=" + name + " source=" + archive + " extract=" + folder);
  LogLine("[INFO] using local option archive: " + archive);
  std::vector<std::string> unpacked;
  if (!ExtractZipArchive(archive, folder, &unpacked)) {
    const std::string key = WriteAccessErrorKey(folder);
    if (!key.empty()) errors.SetErrorKey(key);
    LogLine("[ERROR] failed to apply option archive: " + name);
    return false;
  }
  // Recorded before the fonts are handled, so a font problem cannot keep the unpacked files out of
  // the record.
  RecordUnpackedFiles(plan, folder, unpacked);

  bool fontsOk = true;
  // The search covers the whole extraction folder, so fonts that were there before this archive
  // are installed as well.
  for (const std::string& font : FindTtfFiles(folder)) {
    LogLine("[INFO] installing extracted TrueType font option=" + name + " path=" + font);
    if (!InstallFontForUser(font, fonts)) fontsOk = false;
  }
  if (!fontsOk) LogLine("[WARN] one or more extracted fonts failed to install for option: " + name);
  LogLine("[INFO] option applied successfully: " + name);
  return true;
}

// Returns an empty list when the folder is missing or is not a directory. An error during the walk
// is thrown as a filesystem_error and does not shorten the list silently.
std::vector<std::string> FindTtfFiles(const std::string& folder) {
  std::vector<std::string> found;
  const fs::path root = os::ToFsPath(folder);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return found;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    // The link itself is examined, so symbolic links to fonts are left out.
    if (it->symlink_status().type() != fs::file_type::regular) continue;
    if (LowerExtension(it->path()) == ".ttf") found.push_back(Normal(it->path()));
  }
  return found;
}

// The name comes from the file name, not from the font's own data: "Example Bold.ttf" gives
// "Example Bold (TrueType)".
std::string FontRegistryValueName(const std::string& fontPath) {
  return os::FromFsPath(os::ToFsPath(fontPath).stem()) + " (TrueType)";
}

bool IsRegularFileIn(const std::string& folder, const std::string& fileName) {
  // An empty folder would make the look-up relative to the current directory.
  if (folder.empty() || fileName.empty()) return false;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(os::ToFsPath(folder) / os::ToFsPath(fileName), ec);
  return !ec && st.type() == fs::file_type::regular;
}

// Goes from the source check over the copy to registration, loading and the broadcast; each step
// needs the one before it. True means that nothing is left to do, which includes a file that is
// not a .ttf and a font the system already has.
bool InstallFontForUser(const std::string& fontPath, const FontFolders& fonts) {
  const fs::path source = os::ToFsPath(fontPath);
  std::error_code ec;
  const fs::file_status st = fs::status(source, ec);
  // A missing file is an ordinary failure that is logged below; any other error, such as denied
  // access, is thrown to the caller.
  if (ec && !os::IsNotFoundError(ec)) throw fs::filesystem_error("status", source, ec);
  if (ec || st.type() != fs::file_type::regular) {
    LogLine("[ERROR] font install source missing: " + fontPath);
    return false;
  }
  if (LowerExtension(source) != ".ttf") {
    LogLine("[INFO] skipping non-ttf font install candidate: " + fontPath);
    return true;
  }
  const std::string name = os::FromFsPath(source.filename());

  // The system folder is searched by file name alone; the contents are not compared.
  if (SystemHasFont(fonts.systemFontsFolder, name)) {
    LogLine("[INFO] font already installed in system fonts directory: " + name);
    return true;
  }

  // The data folder comes from a 260-character query on Windows.
  if (fonts.dataDir.empty() || (os::IsWindows() && fonts.dataDir.size() >= 260)) {
    LogLine("[ERROR] failed to resolve LOCALAPPDATA for font install");
    return false;
  }
  const std::string fontsFolder = os::UserFontsFolder(fonts.dataDir);
  if (!EnsureDirectory(fontsFolder)) {
    LogLine("[ERROR] failed to create per-user font directory: " + fontsFolder);
    return false;
  }

  const std::string destination = os::FromFsPath(os::ToFsPath(fontsFolder) / os::ToFsPath(name));
  bool upToDate = false;
  if (PathExists(destination)) {
    const std::string installed = ComputeFileSha256(destination);
    // An empty digest means that the installed file could not be hashed. It never counts as a
    // match, so the font is copied again.
    upToDate = !installed.empty() && installed == ComputeFileSha256(fontPath);
  }
  if (upToDate) {
    LogLine("[INFO] per-user font already up to date: " + destination);
  } else {
    // A read-only file at the destination could make the overwrite fail.
    ClearReadOnlyAlongPath(destination);
    std::error_code copyError;
    fs::copy_file(source, os::ToFsPath(destination), fs::copy_options::overwrite_existing, copyError);
    if (copyError) {
      LogLine("[ERROR] failed to copy font to per-user fonts directory: " + destination +
              " error=" + copyError.message());
      return false;
    }
    LogLine("[INFO] copied font to per-user fonts directory: " + destination);
  }

  // Registration runs even when the file was already up to date, so a registration that has been
  // lost is restored.
  const os::FontRegistration registration = os::RegisterUserFont(FontRegistryValueName(name), name);
  if (registration.outcome == os::FontRegistration::Outcome::KeyNotOpened) {
    LogLine("[ERROR] failed to open per-user font registry key for " + destination +
            " error=" + std::to_string(registration.code));
    return false;
  }
  if (registration.outcome == os::FontRegistration::Outcome::ValueNotSet) {
    LogLine("[ERROR] failed to register per-user font " + destination + " error=" + std::to_string(registration.code));
    return false;
  }

  // The digest is taken from the installed copy, after any copying, so the key describes the
  // content that is about to be loaded. A changed font at the same path gets a new key and is
  // loaded again.
  const std::string digest = ComputeFileSha256(destination);
  if (digest.empty()) {
    LogLine("[ERROR] failed to hash installed font: " + destination);
    return false;
  }

  // No value means that this content was loaded earlier in the process, which passes as success; a
  // count of zero or less is a failure.
  const std::optional<int> added = LoadFontOnce(destination + ":" + digest, destination);
  if (added && *added > 0) {
    LogLine("[INFO] installed font resource from " + destination + " addedFonts=" + std::to_string(*added));
  } else if (added) {
    LogLine(std::string("[ERROR] ") + os::FontLoaderName() + " reported no fonts added for " + destination);
    return false;
  }
  os::BroadcastFontChange();
  return true;
}

}  // namespace hv
