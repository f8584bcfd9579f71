/*
 * Keeps the launcher's configuration in memory and mirrors it to config.json. Load parses the file
 * into document_ and builds typed entries in clients_; after that the entries are the truth, and
 * PrepareSaveLocked rebuilds the document's "clients" member from them just before serialising.
 * Members that save change the state under mutex_, make a PendingSave there and hand it to
 * WriteSave once their lock block has ended. Load has to come before them, since an earlier save
 * would write a nearly empty document over the file. Unknown top-level keys survive a round trip,
 * because the document is kept whole.
 */
#include "config/launcher_config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <type_traits>

#include "log/log.h"
#include "config/json_nesting.h"
#include "halvorn/build_config.h"
#include "platform/os.h"
#include "system/install_folder.h"
#include "system/paths.h"

namespace hv {
namespace {

using json = nlohmann::json;

// Readers of config.json members. A member of another type than expected counts as
// absent, so a hand-edited file never stops the launcher.
const json* Member(const json& object, const char* key) {
  // The result points into `object`, so it must not be used after that value is changed or
  // destroyed.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> StringMember(const json& object, const char* key) {
  const json* v = Member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> BoolMember(const json& object, const char* key) {
  const json* v = Member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> Int64Member(const json& object, const char* key) {
  const json* v = Member(object, key);
  if (!v) return std::nullopt;
  // Tested first because is_number_integer is true for unsigned values as well, and the parser
  // stores non-negative integers as unsigned. 9223372036854775807 still fits; 9223372036854775808
  // would turn negative in the cast, so it counts as absent. A number written as 5.0 is a float
  // and is absent too.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

template <typename T>
void ReadInto(T& field, const std::optional<T>& value) {
  // An absent value leaves the field alone, so the defaults in ClientEntry's declaration stand for
  // members the file lacks.
  if (value) field = *value;
}

// The id is left out because it is the entry's key in "clients". install_state and
// has_language_preference are left out because they belong to the running process. A member added
// here needs a matching read in EntryFromJson, or its value is lost at the next load and then
// overwritten by the next save.
json EntryToJson(const ClientEntry& e) {
  return json{
      {"name", e.display_name},
      {"install_path", e.install_path},
      {"run_path", e.run_path},
      {"version", e.version},
      {"custom_settings", e.custom_settings},
      {"custom_settings_follow_launcher", e.custom_settings_follow_launcher},
      {"classic_language", e.classic_language},
      {"classic_language_follows_launcher", e.classic_language_follows_launcher},
      {"classic_ui_variant", e.classic_ui_variant},
      {"classic_borderless", e.classic_borderless},
      {"classic_colorful_system_messages", e.classic_colorful_system_messages},
      {"interlude_language", e.interlude_language},
      {"interlude_language_follows_launcher", e.interlude_language_follows_launcher},
      {"interlude_borderless", e.interlude_borderless},
      {"interlude_right_click_no_rotate", e.interlude_right_click_no_rotate},
      {"interlude_colorful_system_messages", e.interlude_colorful_system_messages},
      {"interlude_right_click_option", e.interlude_right_click_option},
      {"interlude_right_click_restore_option", e.interlude_right_click_restore_option},
      {"last_run_check", e.last_run_check},
      {"preferred_patch_base_url", e.preferred_patch_base_url},
      {"preferred_patch_base_url_set_at", e.preferred_patch_base_url_set_at},
  };
}

ClientEntry EntryFromJson(const std::string& id, const json& o) {
  ClientEntry e;
  e.id = id;
  e.display_name = StringMember(o, "name").value_or(id);
  auto install = StringMember(o, "install_path");
  // Both the stored and the default folder are made absolute at load time, so a relative
  // "./Classic" turns into a full path and the next save stores that one.
  e.install_path = NormalizeInstallPath(install ? *install : DefaultInstallDir(id));
  e.run_path = StringMember(o, "run_path").value_or("");
  e.version = StringMember(o, "version").value_or("0.0.0");
  const json* cs = Member(o, "custom_settings");
  e.custom_settings = cs && cs->is_object() ? *cs : json::object();
  const json* follow = Member(o, "custom_settings_follow_launcher");
  e.custom_settings_follow_launcher = follow && follow->is_object() ? *follow : json::object();

  ReadInto(e.classic_language, StringMember(o, "classic_language"));
  ReadInto(e.classic_language_follows_launcher, BoolMember(o, "classic_language_follows_launcher"));
  ReadInto(e.classic_ui_variant, StringMember(o, "classic_ui_variant"));
  ReadInto(e.classic_borderless, BoolMember(o, "classic_borderless"));
  ReadInto(e.classic_colorful_system_messages, BoolMember(o, "classic_colorful_system_messages"));
  ReadInto(e.interlude_language, StringMember(o, "interlude_language"));
  ReadInto(e.interlude_language_follows_launcher, BoolMember(o, "interlude_language_follows_launcher"));
  ReadInto(e.interlude_borderless, BoolMember(o, "interlude_borderless"));
  ReadInto(e.interlude_right_click_no_rotate, BoolMember(o, "interlude_right_click_no_rotate"));
  ReadInto(e.interlude_colorful_system_messages, BoolMember(o, "interlude_colorful_system_messages"));
  ReadInto(e.interlude_right_click_option, StringMember(o, "interlude_right_click_option"));
  ReadInto(e.interlude_right_click_restore_option, StringMember(o, "interlude_right_click_restore_option"));
  ReadInto(e.last_run_check, Int64Member(o, "last_run_check"));
  ReadInto(e.preferred_patch_base_url, StringMember(o, "preferred_patch_base_url"));
  ReadInto(e.preferred_patch_base_url_set_at, Int64Member(o, "preferred_patch_base_url_set_at"));

  // Must run before SyncClientSettings, which fills in "language" for classic and interlude and
  // would make each such entry look as if a preference had been stored.
  e.has_language_preference = e.custom_settings.contains("language") ||
                              StringMember(o, "classic_language").has_value() ||
                              StringMember(o, "interlude_language").has_value();
  SyncClientSettings(e);
  return e;
}

struct DefaultClient {
  const char* id;
  const char* name;
};

// After a load there is an entry for each of these ids. They have to match the ids that
// DefaultInstallDir and SyncClientSettings compare against, or an entry gets the wrong folder or
// no filled-in settings.
constexpr DefaultClient kDefaultClients[] = {
    {"classic", "Interlude (Modern Client) - Recommended"},
    {"salvation", "Interlude (Modern 2.0) - Recommended"},
    {"interlude", "Interlude (Original Client) - Low Spec Computers"},
};

void FillMissing(json& object, const char* key, const json& value) {
  // Only absence counts. A member that is present with an unexpected type, null included, stays as
  // it is, and ReadBack then passes over it.
  if (!object.contains(key)) object[key] = value;
}

template <typename T>
void ReadBack(T& field, const json& object, const char* key) {
  // Works for bool and std::string fields: whatever is not bool is read as a string, so a field of
  // another type needs a branch of its own.
  auto it = object.find(key);
  if (it == object.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) field = it->template get<bool>();
  } else {
    if (it->is_string()) field = it->template get<std::string>();
  }
}

// A rename replaces a file whatever its mode, where writing into it would be refused; a
// config.json that refuses writes (made read-only by its owner) must stay as it is. Opening
// for append changes nothing in the file.
bool ExistingFileRefusesWrites(const std::filesystem::path& file) {
  // A missing file refuses nothing, which lets the first save create it. An exists call that fails
  // with an error returns false and counts as missing too.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return false;
  std::ofstream probe(file, std::ios::binary | std::ios::app);
  return !probe.is_open();
}

// The file a save writes: the path itself, or the end of its chain of links, so that the
// rename replaces the linked file and not the link.
std::optional<std::filesystem::path> SaveTarget(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path target = os::ToFsPath(path);
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    // A path that does not exist is no link, so a dangling link yields the file it names and the
    // save creates that file. Forty links are followed; a forty-first gives up, and the save then
    // fails.
    if (!fs::is_symlink(target, ec)) return target;
    if (hops == 40) return std::nullopt;  // a loop, as the system counts them
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return std::nullopt;
    // A relative link counts from the folder of the link itself, not from the working directory:
    // /opt/app/config.json linked to ../shared/c.json gives /opt/app/../shared/c.json, which
    // normalises to /opt/shared/c.json.
    target = next.is_absolute() ? next : (target.parent_path() / next).lexically_normal();
  }
}

bool WriteInPlace(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  out << text;
  out.flush();
  // Text still in the buffer can fail on its way out, on a full disk for instance, so the stream
  // is checked after the flush and again after the close. A check right after the insertion could
  // report success for text that never reached the file.
  const bool written = static_cast<bool>(out);
  out.close();
  return written && !out.fail();
}

// Through "<target>.tmp" and a rename, so a crash never leaves half a file; in place when
// the temporary file cannot be made at all.
bool WriteConfigFile(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  const std::optional<fs::path> target = SaveTarget(path);
  if (!target || ExistingFileRefusesWrites(*target)) return false;
  std::error_code ec;
  // For a target that does not exist yet, exists(status) is false: the device check and the
  // copying of permissions are both skipped, and the new file gets the default mode.
  const fs::file_status status = fs::status(*target, ec);
  // A rename would put a file in the place of a device or pipe the link leads to.
  if (fs::exists(status) && !fs::is_regular_file(status)) return WriteInPlace(*target, text);
  // Built from the resolved target, so the temporary file lies beside the real file and not beside
  // a link to it. That keeps the rename inside one folder, where it need not cross file systems.
  fs::path tmp = *target;
  tmp += ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return WriteInPlace(*target, text);
  out << text;
  out.flush();
  bool ok = static_cast<bool>(out);
  out.close();
  ok = ok && !out.fail();
  // A file shared through its group, or kept private, stays so.
  if (ok && fs::exists(status)) fs::permissions(tmp, status.permissions(), ec);
  // Up to this call the target has not been touched, so an earlier failure costs only the
  // temporary file. Removing that is a best effort with its own error code, as the save is
  // reported as failed either way.
  if (!ok || !os::ReplaceFile(os::FromFsPath(tmp), os::FromFsPath(*target), ec)) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  }
  return true;
}

}  // namespace

void AppendMirror(MirrorList& list, const std::string& url) {
  if (url.empty()) return;
  if (std::find(list.begin(), list.end(), url) != list.end()) return;
  list.push_back(url);
}

DeploymentSettings FallbackDeploymentSettings() {
  DeploymentSettings s;
  s.mirror_urls = {std::string()};
  return s;
}

std::string DefaultInstallDir(const std::string& id) {
  if (id == "classic") return "./Classic";
  if (id == "interlude") return "./Interlude";
  if (id == "salvation") return "./Salvation";
  return "./" + id;
}

std::string NormalizeInstallPath(const std::string& folder) { return AbsoluteNormalPath(folder); }

// An empty or unknown id gives "salvation", and so does "interlude", so selected_modern_client_
// only ever holds one of two values.
std::string NormalizeModernClient(const std::string& id) { return id == "classic" ? "classic" : "salvation"; }

void SyncClientSettings(ClientEntry& e) {
  // The lookups and insertions below need objects. Code that edits an entry can put any JSON value
  // here, so another kind is replaced by an empty object first.
  if (!e.custom_settings.is_object()) e.custom_settings = json::object();
  if (!e.custom_settings_follow_launcher.is_object()) e.custom_settings_follow_launcher = json::object();
  json& cs = e.custom_settings;
  json& follow = e.custom_settings_follow_launcher;
  if (e.id == "classic") {
    // A typed field counts only while its member is absent. With custom_settings {"language":
    // "french"} nothing is filled in and classic_language becomes "french" below, whatever it held
    // before. Code that changes a setting must therefore change custom_settings, as a new value in
    // the typed field alone loses to the old member.
    FillMissing(cs, "language", e.classic_language);
    FillMissing(follow, "language", e.classic_language_follows_launcher);
    FillMissing(cs, "ui_variant", e.classic_ui_variant);
    FillMissing(cs, "borderless", e.classic_borderless);
    FillMissing(cs, "colorful_system_messages", e.classic_colorful_system_messages);
  } else if (e.id == "interlude") {
    FillMissing(cs, "language", e.interlude_language);
    FillMissing(follow, "language", e.interlude_language_follows_launcher);
    FillMissing(cs, "borderless", e.interlude_borderless);
    FillMissing(cs, "right_click_camera_no_rotate", e.interlude_right_click_no_rotate);
    FillMissing(cs, "colorful_system_messages", e.interlude_colorful_system_messages);
  }
  // custom_settings is the source of truth; a member of another type leaves the field.
  ReadBack(e.classic_language, cs, "language");
  // The fields are read back whatever the id is, so on a classic entry interlude_language takes
  // the same value as classic_language. An entry such as salvation, for which nothing is filled
  // in, changes only where a member is present.
  ReadBack(e.interlude_language, cs, "language");
  ReadBack(e.classic_language_follows_launcher, follow, "language");
  ReadBack(e.interlude_language_follows_launcher, follow, "language");
  ReadBack(e.classic_ui_variant, cs, "ui_variant");
  ReadBack(e.classic_borderless, cs, "borderless");
  ReadBack(e.interlude_borderless, cs, "borderless");
  ReadBack(e.classic_colorful_system_messages, cs, "colorful_system_messages");
  ReadBack(e.interlude_colorful_system_messages, cs, "colorful_system_messages");
  ReadBack(e.interlude_right_click_no_rotate, cs, "right_click_camera_no_rotate");
}

// config.json is a relative name, so it is found in the process's working directory, which need
// not be the folder of the program.
LauncherConfig::LauncherConfig() : LauncherConfig("config.json", "settings.bin", kBuildSettingsKey) {}

LauncherConfig::LauncherConfig(std::string config_path, std::string settings_path, std::string settings_key)
    : config_path_(std::move(config_path)),
      settings_path_(std::move(settings_path)),
      settings_key_(std::move(settings_key)) {}

// C++ initialises a function-local static exactly once even when several threads make the first
// call together, so no extra lock is needed here.
LauncherConfig& LauncherConfig::Instance() {
  // Never destroyed: detached threads may still read it while the process ends.
  static LauncherConfig* instance = new LauncherConfig();
  return *instance;
}

void LauncherConfig::Load() {
  std::optional<PendingSave> save;
  {
    std::lock_guard lock(mutex_);
    // One lock spans the whole rebuild, so other threads see either the entries from before or the
    // complete new set, never a cleared map.
    if (LoadLocked()) save = PrepareSaveLocked();
  }
  if (save) WriteSave(*save);
}

bool LauncherConfig::LoadLocked() {
  LogLine("[INFO] loading config.json");
  // Cleared first so that a repeated Load keeps nothing from the last one: an id gone from the
  // file disappears unless it is a default, and each install_state starts again at not installed.
  language_stored_ = false;
  clients_.clear();

  std::ifstream in(config_path_, std::ios::binary);
  if (!in.is_open()) {
    LogLine("[INFO] config.json not found, using defaults");
    // language_stored_ stays false although Language() now answers "en", which lets
    // HasStoredLanguage tell this default from a language that was read or set.
    document_ = json{{"language", "en"}};
  } else {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    json parsed;
    bool ok = false;
    // Runs on the text, before any document exists that would have to be copied or written. A
    // depth of 64 passes; 65 leaves `ok` false and takes the same path as a syntax error.
    if (JsonNestingDepth(text) <= kMaxJsonNesting) {
      try {
        std::istringstream source(text);
        source >> parsed;  // text after the first complete value is ignored
        // Valid JSON with an array or a scalar at the top is turned down as well, since each
        // setting is looked up as an object member.
        ok = parsed.is_object();
      } catch (const json::exception&) {
        ok = false;
      }
    }
    if (ok) {
      document_ = std::move(parsed);
      auto language = StringMember(document_, "language");
      language_stored_ = language && !language->empty();
      LogLine("[INFO] config.json loaded successfully");
    } else {
      LogLine("[WARN] failed to parse config.json, using defaults");
      document_ = json{{"language", "en"}};
    }
  }

  bool needs_save = false;
  if (auto selected = StringMember(document_, "selected_modern_client")) {
    selected_modern_client_ = NormalizeModernClient(*selected);
    // A stored "interlude", for example, normalises to "salvation" and differs from the text in
    // the file, so the corrected id is saved.
    needs_save = selected_modern_client_ != *selected;
  } else {
    selected_modern_client_ = "salvation";
    needs_save = true;
  }

  // Called with mutex_ held. It hands its result to ApplyDeploymentSettings, which locks the same
  // mutex again, so the mutex has to be recursive.
  LoadSettingsFile();

  if (const json* clients = Member(document_, "clients"); clients && clients->is_object()) {
    for (const auto& [id, object] : clients->items()) {
      if (!object.is_object()) continue;  // like a missing entry; defaults fill the known ids
      ClientEntry entry = EntryFromJson(id, object);
      LogLine("[INFO] configured client: " + id + " installPath=" + entry.install_path);
      clients_[id] = std::move(entry);
    }
  }

  // Must come before the loop over the defaults, which would create a "salvation" entry and so
  // block the move. The id inside the entry changes along with the key, because the two have to
  // agree. When both entries exist, both stay. An entry that had no install_path keeps the folder
  // derived from "modern2", as that was chosen before the move.
  if (clients_.count("modern2") && !clients_.count("salvation")) {
    ClientEntry migrated = clients_["modern2"];
    migrated.id = "salvation";
    clients_["salvation"] = std::move(migrated);
    clients_.erase("modern2");
    needs_save = true;
  }

  for (const auto& def : kDefaultClients) {
    if (clients_.count(def.id)) continue;
    ClientEntry entry;
    entry.id = def.id;
    entry.display_name = def.name;
    entry.install_path = NormalizeInstallPath(DefaultInstallDir(def.id));
    entry.version = "0.0.0";
    // Puts the field defaults into custom_settings, so new classic and interlude entries start
    // complete. has_language_preference stays false, since no language was read.
    SyncClientSettings(entry);
    clients_[def.id] = std::move(entry);
    needs_save = true;
  }
  LogLine("[INFO] ensured default client entries classic/salvation/interlude");
  return needs_save;
}

bool LauncherConfig::Save() {
  PendingSave save;
  {
    std::lock_guard lock(mutex_);
    save = PrepareSaveLocked();
  }
  return WriteSave(save);
}

LauncherConfig::PendingSave LauncherConfig::PrepareSaveLocked() {
  json clients = json::object();
  for (const auto& [id, stored] : clients_) {
    // The sync works on a copy, so saving does not alter the entry under code that is still
    // editing it inside WithLock.
    ClientEntry copy = stored;
    SyncClientSettings(copy);
    clients[id] = EntryToJson(copy);
  }
  if (!document_.is_object()) document_ = json::object();
  // The whole member is replaced, so an entry erased from clients_ vanishes from the file too, and
  // so do keys inside an entry that EntryToJson does not write.
  document_["clients"] = std::move(clients);
  document_["selected_modern_client"] = selected_modern_client_;

  PendingSave save;
  // Counted under the same lock that covers the making of the text, so a higher number means a
  // later state. Path, text and hook are copied into the PendingSave, which lets WriteSave do
  // without mutex_.
  save.generation = ++save_generation_;
  save.path = config_path_;
  // Invalid UTF-8 (say, from a path) is replaced rather than allowed to abort the save.
  save.text = document_.dump(4, ' ', false, json::error_handler_t::replace);
  save.before_write = before_write_;
  return save;
}

bool LauncherConfig::WriteSave(const PendingSave& save) {
  // Runs before write_mutex_ is taken, so a hook can hold one save back here while a later one
  // overtakes it.
  if (save.before_write) save.before_write();
  // Say one thread makes generation 7 and another 8, and the second gets this mutex first. It
  // writes 8; the first then finds 7 < 8, leaves the file alone and returns the result of writing
  // 8.
  std::lock_guard lock(write_mutex_);
  // A later document has been written already (it holds this one's changes too): the
  // older one must not overwrite it, and shares its outcome.
  if (save.generation < written_generation_) return written_ok_;
  // Recorded before the write and kept when it fails, so an older document is not written in place
  // of a newer one that did not get through.
  written_generation_ = save.generation;
  written_ok_ = WriteConfigFile(save.path, save.text);
  return written_ok_;
}

void LauncherConfig::SetBeforeWriteForTest(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_write_ = std::move(hook);
}

std::string LauncherConfig::Language() const {
  std::lock_guard lock(mutex_);
  // Only a missing or non-string member gives "en"; an empty string in the document is returned as
  // it is.
  return StringMember(document_, "language").value_or("en");
}

bool LauncherConfig::SetLanguage(const std::string& code) {
  PendingSave save;
  {
    std::lock_guard lock(mutex_);
    if (!document_.is_object()) document_ = json::object();
    document_["language"] = code;
    // Set without regard to the write below: when that fails, the language still counts as stored
    // for the rest of this run.
    language_stored_ = true;
    save = PrepareSaveLocked();
  }
  return WriteSave(save);
}

bool LauncherConfig::HasStoredLanguage() const {
  std::lock_guard lock(mutex_);
  return language_stored_;
}

std::string LauncherConfig::SelectedModernClient() const {
  std::lock_guard lock(mutex_);
  return selected_modern_client_;
}

bool LauncherConfig::SelectModernClient(const std::string& id) {
  PendingSave save;
  {
    std::lock_guard lock(mutex_);
    std::string normalized = NormalizeModernClient(id);
    // Compared after normalising, so choosing "interlude" while "salvation" is selected changes
    // nothing and writes nothing.
    if (normalized == selected_modern_client_) return true;
    selected_modern_client_ = normalized;
    save = PrepareSaveLocked();
  }
  return WriteSave(save);
}

std::string LauncherConfig::LauncherPreferredBaseUrl() const {
  std::lock_guard lock(mutex_);
  return StringMember(document_, "launcher_preferred_base_url").value_or("");
}

std::int64_t LauncherConfig::LauncherPreferredBaseUrlSetAt() const {
  std::lock_guard lock(mutex_);
  return Int64Member(document_, "launcher_preferred_base_url_set_at").value_or(0);
}

bool LauncherConfig::SetLauncherPreferredBaseUrl(const std::string& url, std::int64_t set_at) {
  PendingSave save;
  {
    std::lock_guard lock(mutex_);
    if (!document_.is_object()) document_ = json::object();
    // URL and time are set under one lock and leave in one document, so the file cannot pair a URL
    // with the time of another.
    document_["launcher_preferred_base_url"] = url;
    document_["launcher_preferred_base_url_set_at"] = set_at;
    save = PrepareSaveLocked();
  }
  return WriteSave(save);
}

std::string LauncherConfig::LauncherUpdateRetryVersion() const {
  std::lock_guard lock(mutex_);
  return StringMember(document_, "launcher_update_retry_version").value_or("");
}

std::int32_t LauncherConfig::LauncherUpdateRetryCount() const {
  std::lock_guard lock(mutex_);
  auto count = Int64Member(document_, "launcher_update_retry_count");
  // A count outside 32 bits becomes 0 and is not cut down: 4294967297 would otherwise come out as
  // 1.
  if (!count || *count < std::numeric_limits<std::int32_t>::min() || *count > std::numeric_limits<std::int32_t>::max())
    return 0;
  return static_cast<std::int32_t>(*count);
}

bool LauncherConfig::SetLauncherUpdateRetry(const std::string& version, std::int32_t count) {
  PendingSave save;
  {
    std::lock_guard lock(mutex_);
    if (!document_.is_object()) document_ = json::object();
    document_["launcher_update_retry_version"] = version;
    document_["launcher_update_retry_count"] = count;
    save = PrepareSaveLocked();
  }
  return WriteSave(save);
}

bool LauncherConfig::ClearLauncherUpdateRetry() {
  PendingSave save;
  {
    std::lock_guard lock(mutex_);
    // With the members gone, the two getters fall back to an empty version and a count of 0. The
    // save follows even when there was nothing to erase.
    if (document_.is_object()) {
      document_.erase("launcher_update_retry_version");
      document_.erase("launcher_update_retry_count");
    }
    save = PrepareSaveLocked();
  }
  return WriteSave(save);
}

std::string LauncherConfig::WineCommand() const {
  std::lock_guard lock(mutex_);
  return StringMember(document_, "wine_command").value_or("");
}

bool LauncherConfig::SetWineCommand(const std::string& program) {
  PendingSave save;
  {
    std::lock_guard lock(mutex_);
    if (!document_.is_object()) document_ = json::object();
    if (program.empty()) document_.erase("wine_command");
    else document_["wine_command"] = program;
    save = PrepareSaveLocked();
  }
  return WriteSave(save);
}

std::int64_t LauncherConfig::DownloadLimitKib() const {
  std::lock_guard lock(mutex_);
  return std::max<std::int64_t>(0, Int64Member(document_, "download_limit_kib").value_or(0));
}

nlohmann::json LauncherConfig::Document() const {
  std::lock_guard lock(mutex_);
  // The "clients" member in this copy dates from the last load or the last save that was prepared.
  // Entry changes made since then without saving show up in Clients() but not here.
  return document_;
}

LauncherConfig::ClientMap LauncherConfig::Clients() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

std::optional<ClientEntry> LauncherConfig::FindClient(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

bool LauncherConfig::ModifyClient(const std::string& id, const std::function<void(ClientEntry&)>& change,
                                  bool save) {
  PendingSave pending;
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return false;
    // `change` works on the stored entry itself. If it throws, the lock is released and nothing is
    // saved, but the edits made up to that point remain in memory.
    change(it->second);
    if (!save) return true;
    pending = PrepareSaveLocked();
  }
  return WriteSave(pending);
}

void LauncherConfig::WithLock(const std::function<void(ClientMap&)>& body) {
  std::lock_guard lock(mutex_);
  // Neither syncs nor saves afterwards; `body` has to call Save itself when its changes are meant
  // to reach the file.
  body(clients_);
}

bool LauncherConfig::SetInstallPath(const std::string& id, const std::string& folder) {
  // An empty refusal means the folder is accepted. The check needs nothing from the store, so it
  // runs before the lock and readers do not wait for it.
  if (const std::string refusal = InstallFolderRefusal(folder); !refusal.empty()) {
    LogLine("[WARN] install folder refused client=" + id + " reason=" + refusal);
    return false;
  }
  PendingSave save;
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return false;
    it->second.install_path = NormalizeInstallPath(folder);
    save = PrepareSaveLocked();
  }
  return WriteSave(save);
}

bool LauncherConfig::UpdateClient(const std::string& id, const ClientEntry& entry) {
  PendingSave save;
  {
    std::lock_guard lock(mutex_);
    // Creates the entry when the id is new, where ModifyClient would return false. An existing one
    // is replaced whole, run-time fields such as install_state included, so changes made since the
    // caller took its copy are overwritten.
    ClientEntry& stored = clients_[id] = entry;
    // The map key is the entry's identity; an entry filed under another id must say so,
    // or SyncClientSettings and every later lookup would treat it as the wrong client.
    stored.id = id;
    SyncClientSettings(stored);
    save = PrepareSaveLocked();
  }
  return WriteSave(save);
}

std::string LauncherConfig::PatchUrl() const {
  std::lock_guard lock(mutex_);
  return deployment_.patch_url;
}

MirrorList LauncherConfig::MirrorUrls() const {
  std::lock_guard lock(mutex_);
  return deployment_.mirror_urls;
}

void LauncherConfig::AppendMirror(const std::string& url) {
  std::lock_guard lock(mutex_);
  // The qualifier is needed: inside the class the plain name finds the one-argument member and
  // hides the free function.
  hv::AppendMirror(deployment_.mirror_urls, url);
}

std::map<std::string, std::string> LauncherConfig::SocialUrls() const {
  std::lock_guard lock(mutex_);
  return deployment_.social_urls;
}

std::string LauncherConfig::SocialUrl(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = deployment_.social_urls.find(name);
  // Uses find because operator[] would insert an empty URL for an unknown name and cannot be
  // called on a const map.
  return it == deployment_.social_urls.end() ? std::string() : it->second;
}

bool LauncherConfig::RemoteDebugEnabled() const {
  std::lock_guard lock(mutex_);
  return deployment_.remote_debug_enabled;
}

bool LauncherConfig::RemoteDebugActive() const {
  std::lock_guard lock(mutex_);
  // Both fields are read under one lock, so the answer cannot mix two deployments, as two separate
  // getter calls could.
  return deployment_.remote_debug_enabled && !deployment_.remote_debug_log_url.empty();
}

std::string LauncherConfig::remote_debug_log_url() const {
  std::lock_guard lock(mutex_);
  return deployment_.remote_debug_log_url;
}

std::string LauncherConfig::UpdatePublicKey() const {
  std::lock_guard lock(mutex_);
  return deployment_.update_public_key;
}

std::string LauncherConfig::ManifestPublicKey() const {
  std::lock_guard lock(mutex_);
  return deployment_.manifest_public_key;
}

std::string LauncherConfig::TelemetryBaseUrl() const {
  std::lock_guard lock(mutex_);
  return deployment_.telemetry_base_url;
}

std::string LauncherConfig::AccountUrl() const {
  std::lock_guard lock(mutex_);
  return deployment_.account_url;
}

std::string LauncherConfig::AccountUrlEs() const {
  std::lock_guard lock(mutex_);
  return deployment_.account_url_es;
}

void LauncherConfig::ApplyDeploymentSettings(const DeploymentSettings& settings) {
  std::lock_guard lock(mutex_);
  // Replaces the mirror list too, so URLs added through AppendMirror since the last call are
  // dropped. Deployment values are not part of document_, so nothing is saved here.
  deployment_ = settings;
}

std::string LauncherConfig::config_path() const {
  std::lock_guard lock(mutex_);
  return config_path_;
}

std::string LauncherConfig::settings_path() const {
  std::lock_guard lock(mutex_);
  return settings_path_;
}

std::string LauncherConfig::settings_key() const {
  std::lock_guard lock(mutex_);
  return settings_key_;
}

}  // namespace hv
