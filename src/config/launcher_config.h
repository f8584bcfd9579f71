#pragma once
// The launcher's configuration store: config.json (launcher-level keys and one entry per
// game client) plus the deployment values read from settings.bin.
//
// Thread safety: one mutex serialises every operation. Readers get copies. Code that
// changes an entry in place does it inside ModifyClient or WithLock, which hold the same
// mutex for the whole change (and the Save that follows, if any), so a save never sees a
// half-made change. The mutex is recursive: the callbacks may call any member function.
// LogLine is the only other lock taken while it is held.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hv {

// Ordered list of patch server base URLs without duplicates (see AppendMirror).
using MirrorList = std::vector<std::string>;

// Appends `url` unless it is empty or already in the list (exact comparison).
void AppendMirror(MirrorList& list, const std::string& url);

// Install states kept in ClientEntry::install_state (run time only, never saved).
inline constexpr int kInstallStateNotInstalled = 0;
inline constexpr int kInstallStateInstalled = 1;  // installed, not yet checked
inline constexpr int kInstallStateUpdateAvailable = 2;
inline constexpr int kInstallStateReady = 4;

struct ClientEntry {
  std::string id;
  std::string display_name;
  std::string install_path;
  std::string run_path;
  std::string version;
  nlohmann::json custom_settings = nlohmann::json::object();
  nlohmann::json custom_settings_follow_launcher = nlohmann::json::object();
  std::string classic_language = "english";
  bool classic_language_follows_launcher = true;
  std::string classic_ui_variant = "classic_default";
  bool classic_borderless = false;
  bool classic_colorful_system_messages = false;
  std::string interlude_language = "english";
  bool interlude_language_follows_launcher = true;
  bool interlude_borderless = false;
  bool interlude_right_click_no_rotate = false;
  bool interlude_colorful_system_messages = false;
  std::string interlude_right_click_option = "right_click_camera_no_rotate";
  std::string interlude_right_click_restore_option = "right_click_camera_default";
  std::int64_t last_run_check = 0;
  std::string preferred_patch_base_url;
  std::int64_t preferred_patch_base_url_set_at = 0;
  std::int32_t install_state = kInstallStateNotInstalled;
  bool has_language_preference = false;
};

// The values a deployment's settings.bin carries (decoded by src/config/settings_file.h).
struct DeploymentSettings {
  std::string patch_url;
  MirrorList mirror_urls;  // patch_url first, then the mirrors
  std::map<std::string, std::string> social_urls;
  bool remote_debug_enabled = false;
  std::string remote_debug_log_url;
  // Optional members: empty means absent, which switches the feature off.
  std::string update_public_key;   // base64 Ed25519 key that signs launcher packages
  std::string manifest_public_key; // base64 Ed25519 key that signs every manifest
  std::string telemetry_base_url;  // "https://" + host of the community website
  std::string account_url;
  std::string account_url_es;
};

// What the store holds when settings.bin is missing or unusable: no URLs at all, and a
// mirror list of exactly one empty base URL.
DeploymentSettings FallbackDeploymentSettings();

// "./Classic", "./Interlude", "./Salvation", else "./" + id.
std::string DefaultInstallDir(const std::string& id);
// Absolute and lexically normal, against the current working directory ("" means ".").
std::string NormalizeInstallPath(const std::string& folder);
// "classic" stays; everything else becomes "salvation".
std::string NormalizeModernClient(const std::string& id);
// Fills missing custom_settings members from the typed fields (classic and interlude
// only), then reads the typed fields back from custom_settings, which wins.
void SyncClientSettings(ClientEntry& entry);

class LauncherConfig {
 public:
  using ClientMap = std::map<std::string, ClientEntry>;

  // "config.json", "settings.bin" and the build's settings key.
  LauncherConfig();
  LauncherConfig(std::string config_path, std::string settings_path, std::string settings_key);
  LauncherConfig(const LauncherConfig&) = delete;
  LauncherConfig& operator=(const LauncherConfig&) = delete;

  // The process-wide store, created on first use and kept until exit.
  static LauncherConfig& Instance();

  // Reads config.json and settings.bin and builds the client entries; never fails.
  // Saves when something was defaulted, migrated or corrected.
  void Load();
  // Writes config.json through "<config_path>.tmp" and a rename. A failed write leaves the
  // previous file as it was and keeps the change in memory only; nothing is logged. A
  // config.json that refuses writes (read-only) is left alone the same way.
  void Save();
  // Reads settings.bin into the deployment fields (falls back when missing or unusable).
  void LoadSettingsFile();

  // ---- launcher-level keys ----
  std::string Language() const;  // "en" when absent
  void SetLanguage(const std::string& code);
  bool HasStoredLanguage() const;

  std::string SelectedModernClient() const;
  void SelectModernClient(const std::string& id);  // saves only when it changes

  std::string LauncherPreferredBaseUrl() const;
  std::int64_t LauncherPreferredBaseUrlSetAt() const;
  void SetLauncherPreferredBaseUrl(const std::string& url, std::int64_t set_at);
  std::string LauncherUpdateRetryVersion() const;
  std::int32_t LauncherUpdateRetryCount() const;
  void SetLauncherUpdateRetry(const std::string& version, std::int32_t count);
  void ClearLauncherUpdateRetry();

  // Copy of the whole config.json document as it stands in memory.
  nlohmann::json Document() const;

  // ---- client entries ----
  ClientMap Clients() const;  // a snapshot, in id order
  std::optional<ClientEntry> FindClient(const std::string& id) const;
  // Runs `change` on the stored entry under the lock, then saves when `save` is true.
  // Returns false (and does nothing) for an unknown id.
  bool ModifyClient(const std::string& id, const std::function<void(ClientEntry&)>& change,
                    bool save = true);
  // Runs `body` with the lock held and the entries at hand; `body` may call Save and any
  // other member. The reference must not escape the call.
  void WithLock(const std::function<void(ClientMap& clients)>& body);
  void SetInstallPath(const std::string& id, const std::string& folder);
  void UpdateClient(const std::string& id, const ClientEntry& entry);

  // ---- deployment settings (settings.bin) ----
  std::string PatchUrl() const;
  MirrorList MirrorUrls() const;
  void AppendMirror(const std::string& url);
  std::map<std::string, std::string> SocialUrls() const;
  std::string SocialUrl(const std::string& name) const;  // "" when absent
  bool RemoteDebugEnabled() const;
  bool RemoteDebugActive() const;  // enabled and a URL is set
  std::string remote_debug_log_url() const;
  std::string UpdatePublicKey() const;
  std::string ManifestPublicKey() const;
  std::string TelemetryBaseUrl() const;
  std::string AccountUrl() const;
  std::string AccountUrlEs() const;
  // Replaces every deployment field at once (what LoadSettingsFile does after decoding).
  void ApplyDeploymentSettings(const DeploymentSettings& settings);

  std::string config_path() const;
  std::string settings_path() const;
  std::string settings_key() const;

 private:
  void SaveLocked();

  mutable std::recursive_mutex mutex_;
  nlohmann::json document_;
  ClientMap clients_;
  std::string config_path_;
  std::string settings_path_;
  std::string settings_key_;
  DeploymentSettings deployment_;
  bool language_stored_ = false;
  std::string selected_modern_client_ = "salvation";
};

}  // namespace hv
