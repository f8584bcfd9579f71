#pragma once
// The client manifest: what the patch server says a client install consists of (content
// version, executable, every file with size and SHA-256, option archives and the client
// settings the settings dialog shows), and the parser that turns manifest.json into it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hv {

// One file of the install.
struct ManifestFile {
  // Client-relative path with forward slashes as on the server. Always one that
  // SafeRelativePath accepts: ParseManifest leaves the others out.
  std::string path;
  std::uint64_t size = 0;        // size of the final file
  std::string sha256;            // 64 lower-case hex digits of the final file
  std::int64_t compressed_size = 0;  // size of the compressed transfer form
  std::string compressed_sha256;     // non-empty: the file is transferred compressed
  std::string remote_path;           // server path below the client folder; "" = "files/" + path
  std::string action = "update";     // "delete": must not exist; anything else: must be present
  bool skip_if_exists = false;       // an existing local file is left alone (user-editable files)
  double mtime = 0;                  // the server's modification time; carried only

  bool IsCompressed() const { return !compressed_sha256.empty(); }
  bool IsDelete() const { return action == "delete"; }
  // Bytes that go over the wire for this file.
  std::uint64_t TransferSize() const {
    return IsCompressed() ? static_cast<std::uint64_t>(compressed_size) : size;
  }
  // Path of the transfer form relative to the mirror's client folder.
  std::string ServerPath() const { return remote_path.empty() ? "files/" + path : remote_path; }
};

// An optional archive that a client setting can apply.
struct ManifestOption {
  std::string name;     // the member name inside "options"
  std::string source;
  std::string extract;
};

struct SettingChoice {
  std::string value;
  std::string label_key;
  std::string option;  // name of a ManifestOption
};

// One setting of the client settings dialog.
struct ClientSettingDef {
  std::string id;
  std::string type;
  std::string label_key;  // a key of the language catalog
  std::string default_value;
  bool default_bool = false;
  bool follow_launcher = false;
  bool skip_if_unchecked = false;
  std::map<std::string, std::string> launcher_language_map;
  std::string enabled_option;   // name of a ManifestOption
  std::string disabled_option;  // name of a ManifestOption
  std::vector<SettingChoice> choices;
};

struct Manifest {
  std::vector<ManifestFile> files;  // in the order of the "files" array
  std::string run_path;
  std::string manifest_version;
  std::map<std::string, ManifestOption> options;                          // by name
  std::map<std::string, std::vector<ClientSettingDef>> client_settings;  // by client key

  // The settings listed for `clientKey`; an empty list when the manifest has none.
  const std::vector<ClientSettingDef>& ClientSettingsFor(const std::string& clientKey) const;
};

// A manifest version goes into temporary file names, so it must be a plain token: 1 to 64
// letters, digits, ".", "-" or "_".
bool IsManifestVersionToken(const std::string& version);

// Whether fetched text can serve as a manifest at all. Anything else (a proxy's HTML error
// page, a root that is not an object, a version that is not a plain token) counts as the
// mirror that sent it failing.
enum class ManifestText { Usable, NotJson, NotObject, BadVersion };
ManifestText CheckManifestText(const std::string& text);
// "usable", "not_json", "not_object", "bad_version".
const char* ManifestTextName(ManifestText check);

// Parses manifest.json text. Never throws: on a parse error (invalid JSON, a root that is
// not an object, a missing required file key, a key of the wrong type) it logs the error
// and returns everything read before it. Logs what it found on the way.
Manifest ParseManifest(const std::string& text);

}  // namespace hv
