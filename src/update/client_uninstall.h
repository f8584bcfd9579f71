#pragma once
// Uninstalling a client removes what the launcher put into its install folder and
// nothing else. The file work runs without the configuration's lock, so that a large
// install never stalls the other threads that read the configuration meanwhile.

#include <functional>
#include <string>

namespace hv {

class LauncherConfig;

// Why a recursive delete of `folder` without a record is refused: "root" (a file-system
// root), "home" (the user's home or one of its parents), "protected" (a protected system
// folder), "launcher_folder" (the launcher's own folder or one of its parents),
// "working_folder" (the working folder or one of its parents), "launcher_files" (it holds
// a config.json, settings.bin or launcher.log at any depth); "" when it may go. Both the
// lexical form and the form with links resolved are tested.
std::string RecursiveDeleteRefusal(const std::string& folder);

// Called after each recorded file is removed, with its path relative to the install folder.
using UninstallProgress = std::function<void(const std::string& relative)>;

// Removes what the launcher installed for a client: with a record, the recorded files and
// the launcher's own temporary files beside them, then the folders they leave empty, then
// the install folder when it is empty; without one, the whole folder unless
// RecursiveDeleteRefusal refuses it. Links are removed as links, never followed, and no
// recorded path is reached through a link. Logs what was removed, kept or refused; a
// failed removal writes "Uninstall error: " + text to stderr and the rest goes on. The
// record is deleted once the install folder is gone; while the folder remains (files the
// launcher did not install, or removals that failed) it is kept, listing the recorded
// files still there, so that a later uninstall never falls back to deleting the folder whole.
// False when there is no record and RecursiveDeleteRefusal refused the folder: nothing was
// removed.
bool RemoveClientInstall(const std::string& clientId, const std::string& installPath,
                         const UninstallProgress& progress = {});

enum class UninstallResult {
  Uninstalled,    // removed (or nothing was there); the entry is reset and saved
  UnknownClient,  // nothing changed
  FolderRefused,  // the install folder is one InstallFolderRefusal refuses: nothing touched
  DeleteRefused,  // no record, and the folder may not be deleted whole: nothing removed
  NotSaved,       // removed, but config.json could not be written
};

// Takes the client's install folder from the configuration, removes the install
// (RemoveClientInstall) without holding the configuration's lock, then resets the entry's
// version, install state and check time and saves. An unknown id, a refused install folder
// and a refused delete leave the entry as it was.
UninstallResult UninstallClient(LauncherConfig& config, const std::string& clientId,
                                const UninstallProgress& progress = {});

// The catalog key a refused uninstall ends with ("error_install_folder_refused",
// "error_uninstall_refused"); "" for the other results.
std::string UninstallErrorKey(UninstallResult result);

}  // namespace hv
