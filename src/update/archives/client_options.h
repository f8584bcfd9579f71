#pragma once
// Client options: the zip archives inside a client's install folder that its settings
// select, unpacked over the install, and the TrueType fonts they bring installed for the
// current user.
//
// The option and setting tables and the install folder come from an update plan (the
// run's own, or a copy the updater hands out), so no check on another thread changes them
// meanwhile. A folder that cannot be written leaves its error key with `errors`.

#include <string>
#include <vector>

#include "config/launcher_config.h"
#include "update/run_reporter.h"
#include "update/update_plan.h"

namespace hv {

// Folders the font installation works with.
struct FontFolders {
  std::string dataDir;            // per-user application data folder; "" = unknown
  std::string systemFontsFolder;  // the system's own fonts; "" = none to consult
};

// The user's data folder and the system's fonts folder of this machine.
FontFolders DefaultFontFolders();

// Applies, for each setting the manifest defines for the client, the option that the
// client's stored value (in `config`) selects. Stops at the first option that fails. False
// when the client is unknown or an option failed.
bool ApplyConfiguredOptions(const UpdatePlan& plan, const LauncherConfig& config, ErrorKeySink& errors,
                            const FontFolders& fonts = DefaultFontFolders());

// An empty name, or one the manifest does not list, counts as applied.
bool ApplyConfiguredOption(const UpdatePlan& plan, ErrorKeySink& errors, const std::string& name,
                           const FontFolders& fonts = DefaultFontFolders());

// Unpacks one option's archive into its folder below the install folder and installs the
// fonts found there. Leaves an error key with `errors` when the folder is not writable.
// False, logged, when the plan has no install folder (its check did not find the client).
bool ApplyOptionArchive(const UpdatePlan& plan, ErrorKeySink& errors, const std::string& name,
                        const FontFolders& fonts = DefaultFontFolders());

// Every regular file below `folder` whose extension is ".ttf" in any case, in walk order,
// lexically normalised. Links are not followed. Empty when `folder` is not a directory.
// A failing walk raises std::filesystem::filesystem_error.
std::vector<std::string> FindTtfFiles(const std::string& folder);

// Copies the font into the per-user fonts folder (unless the same content is there or the
// system already has a font file of that name), registers it and loads it into the
// session once per content. A file that is not ".ttf" is skipped and counts as installed.
bool InstallFontForUser(const std::string& fontPath, const FontFolders& fonts = DefaultFontFolders());

// True when folder/name is an existing regular file (not a folder or a link).
bool IsRegularFileIn(const std::string& folder, const std::string& fileName);

// The registry value name of an installed font: its stem + " (TrueType)".
std::string FontRegistryValueName(const std::string& fontPath);

}  // namespace hv
