#pragma once
// Catalog keys of every fixed text the launcher shows (the client settings' keys are in
// setting_labels.h). English is the reference language file and holds exactly these keys
// plus the setting labels; every other language file holds the same keys.

#include <array>
#include <string_view>

namespace hv {

// Updater status texts.
inline constexpr std::array<std::string_view, 9> kStatusTextKeys = {
    "idle", "checking_launcher", "updating_launcher", "checking_files", "downloading",
    "verifying", "ready", "error", "update_available",
};

// Failures the user must see, as classified by the updater.
inline constexpr std::array<std::string_view, 15> kErrorTextKeys = {
    "error_download_dns",     "error_download_connection",   "error_download_timeout",
    "error_download_failed",  "error_admin_required",        "error_folder_not_writable",
    "error_disk_full",        "error_file_locked",           "error_disk_write_failed",
    "error_manifest_invalid", "error_manifest_signature",    "error_install_folder_refused",
    "error_server_files_mismatch", "error_uninstall_refused", "error_server_unreachable",
};

// Failures of a game launch the player can mend (the launch names the key).
inline constexpr std::array<std::string_view, 1> kLaunchErrorTextKeys = {
    "error_wine_missing",
};

// Client card titles.
inline constexpr std::array<std::string_view, 3> kClientTitleKeys = {
    "client_name_classic", "client_name_modern2", "client_name_interlude",
};

// Main screen labels and buttons (status keys above are reused for some of them).
inline constexpr std::array<std::string_view, 18> kMainScreenTextKeys = {
    "modern_current", "modern2", "path_label", "status_label", "file_label",
    "verifying_local_files", "install", "update", "play", "stop",
    "verify_short", "download_short", "check_short", "checking", "account_notice_prefix",
    "stopping", "applying_options", "link_open_failed",
};

// Maintenance buttons, uninstall confirmation and the client settings dialog.
inline constexpr std::array<std::string_view, 16> kSettingsDialogTextKeys = {
    "repair", "settings", "uninstall", "client_settings", "confirm_uninstall_title",
    "confirm_uninstall", "delete", "cancel", "repair_queued", "no_custom_settings",
    "apply", "apply_in_progress", "apply_success", "apply_failed", "close",
    "apply_waiting_for_update",
};

}  // namespace hv
