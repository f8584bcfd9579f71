#pragma once
// The launcher's configuration store: config.json (launcher-level keys and one entry per
// game client) plus the deployment values read from settings.bin.
//
// Thread safety: one mutex serialises every operation. Readers get copies. Code that
// changes an entry in place does it inside ModifyClient or WithLock, which hold the same
// mutex for the whole change, so a save never sees a half-made change. A save makes its
// document under that mutex and writes the file after letting go of it, so readers (the
// window, every frame) never wait for the disk; a second mutex keeps the writes in the
// order their documents were made. The mutex is recursive: the callbacks may call any
// member function (a Save called inside one writes while the mutex is still held). LogLine
// is the only other lock taken while it is held.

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
  // Writes config.json through "<file>.tmp" and a rename, where <file> is config_path or,
  // when that is a symbolic link, the file it leads to (the link stays a link). When the
  // temporary file cannot be created (a shared folder the user may not write in, the file
  // itself writable), the file is written in place instead. The file keeps its permission
  // bits. A config.json that refuses writes (read-only) is left alone. False when the
  // document did not reach the file: the change stays in memory only; nothing is logged.
  // Every operation below that saves reports the same way.
  bool Save();
  // Reads settings.bin into the deployment fields (falls back when missing or unusable).
  void LoadSettingsFile();

  // ---- launcher-level keys ----
  std::string Language() const;  // "en" when absent
  bool SetLanguage(const std::string& code);
  bool HasStoredLanguage() const;

  std::string SelectedModernClient() const;
  bool SelectModernClient(const std::string& id);  // saves only when it changes

  std::string LauncherPreferredBaseUrl() const;
  std::int64_t LauncherPreferredBaseUrlSetAt() const;
  bool SetLauncherPreferredBaseUrl(const std::string& url, std::int64_t set_at);
  std::string LauncherUpdateRetryVersion() const;
  std::int32_t LauncherUpdateRetryCount() const;
  bool SetLauncherUpdateRetry(const std::string& version, std::int32_t count);
  bool ClearLauncherUpdateRetry();

  // "wine_command": the program that runs Windows game clients on Linux; empty when absent
  // (the launch then looks for `wine` on PATH). Setting it empty removes the member.
  std::string WineCommand() const;
  bool SetWineCommand(const std::string& program);

  // "download_limit_kib": the download budget of the whole process in KiB per second; 0
  // when absent, negative or not an integer (no limit).
  std::int64_t DownloadLimitKib() const;

  // Copy of the whole config.json document as it stands in memory.
  nlohmann::json Document() const;

  // ---- client entries ----
  ClientMap Clients() const;  // a snapshot, in id order
  std::optional<ClientEntry> FindClient(const std::string& id) const;
  // Runs `change` on the stored entry under the lock, then saves when `save` is true.
  // Returns false for an unknown id (nothing is done) and when the save failed.
  bool ModifyClient(const std::string& id, const std::function<void(ClientEntry&)>& change,
                    bool save = true);
  // Runs `body` with the lock held and the entries at hand; `body` may call Save and any
  // other member. The reference must not escape the call.
  void WithLock(const std::function<void(ClientMap& clients)>& body);
  // False for an unknown id and a folder InstallFolderRefusal refuses (nothing is done; a
  // refusal is logged), and when the save failed.
  bool SetInstallPath(const std::string& id, const std::string& folder);
  bool UpdateClient(const std::string& id, const ClientEntry& entry);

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

  // Test seam: runs in every save after its document is made and the lock is let go,
  // before the file is written.
  void SetBeforeWriteForTest(std::function<void()> hook);

 private:
  // A document made for saving, and its place in the order of saves.
  struct PendingSave {
    std::uint64_t generation = 0;
    std::string path;
    std::string text;
    std::function<void()> before_write;
  };

  bool LoadLocked();  // true when the result must be saved
  PendingSave PrepareSaveLocked();
  bool WriteSave(const PendingSave& save);

  mutable std::recursive_mutex mutex_;
  nlohmann::json document_;
  ClientMap clients_;
  std::string config_path_;
  std::string settings_path_;
  std::string settings_key_;
  DeploymentSettings deployment_;
  bool language_stored_ = false;
  std::string selected_modern_client_ = "salvation";
  std::uint64_t save_generation_ = 0;
  std::function<void()> before_write_;

  // Held while config.json is written; taken alone, or after mutex_ (a Save inside
  // WithLock), never the other way round.
  std::mutex write_mutex_;
  std::uint64_t written_generation_ = 0;
  bool written_ok_ = true;
};

}  // namespace hv
