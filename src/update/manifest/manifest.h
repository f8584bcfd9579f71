#pragma once
// The client manifest: what the patch server says a client install consists of (content
// version, executable, every file with size and SHA-256, option archives and the client
// settings the settings dialog shows), and the parser that turns manifest.json into it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

// A SHA-256 digest held as its 32 bytes inside the entry (a manifest of many files would
// otherwise hold a heap block per digest), or none at all. Compared with and shown as 64
// lower-case hex digits, the form every other part of the launcher uses.
class Sha256Digest {
 public:
  Sha256Digest() = default;
  // From 64 hex digits in either case; nothing for any other text.
  static std::optional<Sha256Digest> FromHex(std::string_view hex);
  // From the 32 bytes a SHA-256 produces.
  static Sha256Digest FromBytes(const unsigned char* bytes);
  // Its 32 bytes (zeros for no digest).
  const unsigned char* data() const { return bytes_.data(); }

  bool empty() const { return !set_; }
  // 64 lower-case hex digits; "" for no digest.
  std::string Hex() const;

  bool operator==(const Sha256Digest&) const = default;
  // Equal to a digest written as 64 lower-case hex digits ("" matches no digest).
  bool operator==(std::string_view hex) const;

 private:
  std::array<unsigned char, 32> bytes_{};
  bool set_ = false;
};

// One file of the install.
struct ManifestFile {
  // Client-relative path with "/" separators, as SafeRelativePath normalises it.
  std::string path;
  std::string remote_path;           // server path below the client folder; "" = "files/" + path
  std::uint64_t size = 0;            // size of the final file
  std::int64_t compressed_size = 0;  // size of the compressed transfer form
  double mtime = 0;                  // the server's modification time; carried only
  Sha256Digest sha256;               // of the final file (none allowed for "delete")
  Sha256Digest compressed_sha256;    // present: the file is transferred compressed
  // "action": "delete": the file must not exist; with any other action it must be present.
  bool delete_action = false;
  bool skip_if_exists = false;  // an existing local file is left alone (user-editable files)
  // The file's chunk list in the client's chunk store (chunk_list.h), by its size and
  // SHA-256; none for a file published whole only. Launchers that know nothing of chunks
  // ignore both members and fetch the file as before.
  std::uint64_t chunk_list_size = 0;
  Sha256Digest chunk_list_sha256;

  bool IsCompressed() const { return !compressed_sha256.empty(); }
  bool HasChunkList() const { return !chunk_list_sha256.empty(); }
  bool IsDelete() const { return delete_action; }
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
  // Which members were there in the form the model reads (for the parse's log lines).
  bool has_files_array = false;
  bool has_options = false;
  bool has_client_settings = false;

  // The settings listed for `clientKey`; an empty list when the manifest has none.
  const std::vector<ClientSettingDef>& ClientSettingsFor(const std::string& clientKey) const;
};

// A manifest version goes into temporary file names, so it must be a plain token: 1 to 64
// letters, digits, ".", "-" or "_".
bool IsManifestVersionToken(const std::string& version);

// Why a manifest text cannot be used. A manifest is used whole or not at all: a mirror that
// sends one with any bad part counts as failing.
struct ManifestRefusal {
  // Short token: "not_json", "not_object", "bad_version", "bad_run_path", "bad_member" (a
  // top-level member of the wrong type), "bad_entry" (a "files" element that is no object,
  // lacks a member or has one of the wrong type), "unsafe_path", "uncreatable_path",
  // "duplicate_path", "path_clash", "bad_size", "bad_sha256", "bad_chunk_list" (one of the two
  // chunk list members without the other, or a size no chunk list can have).
  std::string reason;
  // Where, as " key=value" pairs: "entry=" index in "files" and "path=" as written, and for
  // a duplicate or clash the other entry; "member=" for a top-level member; "error=" the
  // JSON library's message. May be empty.
  std::string detail;
};

// The one rule for a usable manifest, shared by the launcher and the publisher's verify:
// parses the whole text straight into the model (no document tree of the whole text is
// built) and checks it. Paths are stored as SafeRelativePath normalises them, digests as
// their bytes. Refused: anything that is not a JSON object; a version that is not a token;
// a file entry of the wrong shape; a path SafeRelativePath refuses or that cannot be created
// on Windows; a path listed twice (compared without case, as Windows does); a file whose
// folder is another entry; a size or compressed_size that is negative, fractional or above
// 2^53; a digest that is not 64 hex digits (a "delete" entry's sha256 may be empty); a
// non-empty run_path that is not one of the files; chunk list members that are not a pair
// of a plausible size and a digest (a bad one refuses the manifest like any bad member: a
// mirror that sends it is not trusted for the rest either). Members it does not know are
// ignored.
// Never throws and writes no log line.
std::optional<Manifest> ParseManifest(std::string_view text, ManifestRefusal* refusal = nullptr);

// The lines that report a parsed manifest: its version, run path, option, client settings
// and file counts (or that it has no files array).
void LogManifestParsed(const Manifest& m);

}  // namespace hv
