#include "update/manifest/manifest.h"

#include <algorithm>
#include <numeric>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "config/json_nesting.h"
#include "system/hex.h"
#include "system/paths.h"
#include "update/manifest/chunk_list.h"

namespace hv {
namespace {

using nlohmann::json;

// Thrown inside the reader and turned into the ManifestRefusal at its edge.
struct Refused {
  std::string reason;
  std::string detail;
};

[[noreturn]] void Refuse(std::string reason, std::string detail = {}) {
  throw Refused{std::move(reason), std::move(detail)};
}

const json* Member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Typed reads of one object; a value of the wrong type refuses with `reason`, never a
// default or a conversion (the JSON library's own conversions take booleans as numbers).
struct Reader {
  const json& object;
  const char* reason;
  std::string where;

  [[noreturn]] void Bad(const char* key) const { Refuse(reason, where + " member=" + key); }

  std::string String(const char* key, const std::string& fallback = "") const {
    const json* v = Member(object, key);
    if (!v) return fallback;
    if (!v->is_string()) Bad(key);
    return v->get<std::string>();
  }
  std::string RequiredString(const char* key) const {
    if (!Member(object, key)) Bad(key);
    return String(key);
  }
  bool Bool(const char* key) const {
    const json* v = Member(object, key);
    if (!v) return false;
    if (!v->is_boolean()) Bad(key);
    return v->get<bool>();
  }
  const json* Number(const char* key, bool required) const {
    const json* v = Member(object, key);
    if (!v) {
      if (required) Bad(key);
      return nullptr;
    }
    if (!v->is_number()) Bad(key);
    return v;
  }
};

// Sizes are whole byte counts that a double (and so every JSON reader) holds exactly.
constexpr std::uint64_t kMaxSize = 1ULL << 53;

std::uint64_t SizeValue(const json& v, const std::string& where, const char* key) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > kMaxSize) {
    Refuse("bad_size", where + " member=" + key + " value=" + v.dump());
  }
  return v.get<std::uint64_t>();
}

// 64 hex digits in either case; `emptyOk` also takes "" (no digest).
Sha256Digest Sha256Value(const std::string& value, bool emptyOk, const std::string& where, const char* key) {
  if (value.empty() && emptyOk) return {};
  const std::optional<Sha256Digest> digest = Sha256Digest::FromHex(value);
  if (!digest) Refuse("bad_sha256", where + " member=" + key);
  return *digest;
}

// The path rule for every path a manifest names: normalised, inside the install folder,
// and one that Windows can create.
std::string EntryPath(const std::string& written, const std::string& where) {
  const std::optional<std::string> normal = SafeRelativePath(written);
  if (!normal) Refuse("unsafe_path", where);
  if (const char* why = UncreatablePathReason(*normal)) Refuse("uncreatable_path", where + " why=" + why);
  return *normal;
}

// "chunk_list_size" and "chunk_list_sha256" come together or not at all.
void ReadChunkListMembers(const Reader& entry, ManifestFile& f, const std::string& where) {
  const json* size = entry.Number("chunk_list_size", false);
  const std::string sha256 = entry.String("chunk_list_sha256");
  if (!size && sha256.empty()) return;
  if (!size || sha256.empty()) {
    Refuse("bad_chunk_list", where + " member=" + (size ? "chunk_list_sha256" : "chunk_list_size"));
  }
  f.chunk_list_size = SizeValue(*size, where, "chunk_list_size");
  if (!IsPlausibleChunkListSize(f.chunk_list_size)) Refuse("bad_chunk_list", where + " member=chunk_list_size");
  f.chunk_list_sha256 = Sha256Value(sha256, false, where, "chunk_list_sha256");
}

ManifestFile ReadManifestFile(const json& element, std::size_t index) {
  std::string where = " entry=" + std::to_string(index);
  if (!element.is_object()) Refuse("bad_entry", where);
  const Reader r{element, "bad_entry", where};
  const std::string written = r.RequiredString("path");
  where += " path=" + written;
  const Reader entry{element, "bad_entry", where};
  ManifestFile f;
  const json* size = entry.Number("size", true);
  const std::string sha256 = entry.RequiredString("sha256");
  const json* compressedSize = entry.Number("compressed_size", false);
  const std::string compressedSha256 = entry.String("compressed_sha256");
  f.remote_path = entry.String("remote_path");
  f.delete_action = entry.String("action", "update") == "delete";
  f.skip_if_exists = entry.Bool("skip_if_exists");
  if (const json* mtime = entry.Number("mtime", false)) f.mtime = mtime->get<double>();

  f.path = EntryPath(written, where);
  if (!f.remote_path.empty()) f.remote_path = EntryPath(f.remote_path, where + " member=remote_path");
  f.size = SizeValue(*size, where, "size");
  if (compressedSize) f.compressed_size = static_cast<std::int64_t>(SizeValue(*compressedSize, where, "compressed_size"));
  // Nothing of a file that must go is ever compared, and published trees list such
  // entries with an empty digest.
  f.sha256 = Sha256Value(sha256, f.IsDelete(), where, "sha256");
  f.compressed_sha256 = Sha256Value(compressedSha256, true, where, "compressed_sha256");
  ReadChunkListMembers(entry, f, where);
  return f;
}

ClientSettingDef ReadSettingDef(const json& element) {
  const Reader r{element, "bad_member", ""};
  auto bad = [] { Refuse("bad_member", " member=client_settings"); };
  ClientSettingDef def;
  try {
    def.id = r.String("id");
    def.type = r.String("type");
    def.label_key = r.String("label_key");
    def.default_value = r.String("default_value");
    def.default_bool = r.Bool("default_bool");
    def.follow_launcher = r.Bool("follow_launcher");
    def.skip_if_unchecked = r.Bool("skip_if_unchecked");
    def.enabled_option = r.String("enabled_option");
    def.disabled_option = r.String("disabled_option");
    if (const json* map = Member(element, "launcher_language_map"); map && map->is_object()) {
      for (const auto& [code, value] : map->items()) {
        if (value.is_string()) def.launcher_language_map[code] = value.get<std::string>();
      }
    }
    if (const json* choices = Member(element, "choices"); choices && choices->is_array()) {
      for (const json& c : *choices) {
        if (!c.is_object()) continue;
        const Reader choice{c, "bad_member", ""};
        def.choices.push_back(SettingChoice{choice.String("value"), choice.String("label_key"), choice.String("option")});
      }
    }
  } catch (const Refused&) {
    bad();
  }
  return def;
}

void ReadOptions(const json& options, Manifest& m) {
  if (!options.is_object()) return;
  m.has_options = true;
  for (const auto& [name, value] : options.items()) {
    if (!value.is_object()) continue;
    const Reader r{value, "bad_member", " member=options"};
    try {
      m.options[name] = ManifestOption{name, r.String("source"), r.String("extract")};
    } catch (const Refused&) {
      Refuse("bad_member", " member=options");
    }
  }
}

void ReadClientSettings(const json& settings, Manifest& m) {
  if (!settings.is_object()) return;
  m.has_client_settings = true;
  for (const auto& [clientKey, list] : settings.items()) {
    if (!list.is_array()) continue;
    std::vector<ClientSettingDef> defs;
    for (const json& element : list) {
      if (!element.is_object()) continue;
      ClientSettingDef def = ReadSettingDef(element);
      if (!def.id.empty() && !def.type.empty()) defs.push_back(std::move(def));
    }
    if (!defs.empty()) m.client_settings[clientKey] = std::move(defs);
  }
}

// ---- the paths of the manifest as a set -------------------------------------------------

// Windows compares names without case, so two entries that differ only in case are one file there.
int CompareNoCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string Where(const std::vector<ManifestFile>& files, std::size_t i) {
  return " entry=" + std::to_string(i) + " path=" + files[i].path;
}

// No path listed twice, and no entry (a file, or a "delete" of it) where another file needs
// its folder. A "delete" below a file is left alone: it is what an earlier layout left.
void CheckPathSet(const std::vector<ManifestFile>& files) {
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto less = [&](std::size_t a, std::size_t b) { return CompareNoCase(files[a].path, files[b].path) < 0; };
  std::stable_sort(order.begin(), order.end(), less);
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (CompareNoCase(files[order[k - 1]].path, files[order[k]].path) == 0) {
      Refuse("duplicate_path", Where(files, order[k]) + " first=" + std::to_string(order[k - 1]));
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].IsDelete()) continue;
    const std::string_view path = files[i].path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string_view folder = path.substr(0, slash);
      auto it = std::lower_bound(order.begin(), order.end(), folder, [&](std::size_t a, std::string_view f) {
        return CompareNoCase(files[a].path, f) < 0;
      });
      if (it != order.end() && CompareNoCase(files[*it].path, folder) == 0) {
        Refuse("path_clash", Where(files, i) + " folder_entry=" + std::to_string(*it));
      }
    }
  }
}

void CheckRunPath(Manifest& m) {
  if (m.run_path.empty()) return;
  const std::optional<std::string> normal = SafeRelativePath(m.run_path);
  const auto named = normal ? std::find_if(m.files.begin(), m.files.end(),
                                           [&](const ManifestFile& f) { return !f.IsDelete() && f.path == *normal; })
                            : m.files.end();
  if (named == m.files.end()) Refuse("bad_run_path", " run_path=" + m.run_path);
  m.run_path = *normal;
}

// ---- the SAX reader ---------------------------------------------------------------------

// Builds the model from parser events. Only small pieces become document trees: one entry
// of "files" at a time, and the other top-level members the model needs; members it does
// not know are skipped without being kept.
class ManifestSax {
 public:
  explicit ManifestSax(Manifest& m) : m_(m) {}

  bool null() { return Value(json(nullptr)); }
  bool boolean(bool v) { return Value(json(v)); }
  bool number_integer(json::number_integer_t v) { return Value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return Value(json(v)); }
  bool string(std::string& v) { return Value(json(std::move(v))); }
  bool binary(json::binary_t&) { return Value(json()); }  // JSON text has none
  bool start_object(std::size_t) { return Open(json::object()); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    if (skipping_ == 0 && !stack_.empty()) {
      key_ = std::move(k);
    } else if (skipping_ == 0 && state_ == State::Root) {
      rootKey_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    refusal_ = Refused{"not_json", std::string(" error=") + e.what()};
    return false;
  }

  const std::optional<Refused>& refusal() const { return refusal_; }
  // Moves the entries into the model's list.
  void TakeFiles() { m_.files = std::move(files_); }
  // Room for `n` entries up front: a list grown by doubling holds up to twice its entries,
  // and three times as many for a moment while it grows. Room never used costs no memory.
  void ReserveFiles(std::size_t n) { files_.reserve(n); }
  bool rootIsObject() const { return rootIsObject_; }
  // Top-level members kept for the model, by name (the last one wins, as in a document).
  std::map<std::string, json>& members() { return members_; }

 private:
  enum class State { Start, Root, Files, Done };
  enum class Piece { Member, Entry };

  // Where a value that starts here belongs; false when it ends the parse.
  bool Value(json v) {
    if (skipping_ > 0) return true;
    if (!stack_.empty()) {
      Insert(std::move(v));
      return true;
    }
    switch (state_) {
      case State::Start:
        state_ = State::Done;  // a scalar root
        return true;
      case State::Root:
        if (rootKey_ == "files") {
          files_.clear();
          m_.has_files_array = false;
        } else if (Kept(rootKey_)) {
          members_[rootKey_] = std::move(v);
        }
        return true;
      case State::Files:
        return Fail(Refused{"bad_entry", " entry=" + std::to_string(files_.size())});
      case State::Done:
        return true;
    }
    return true;
  }

  bool Open(json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (!stack_.empty()) {
      stack_.push_back(Insert(std::move(container)));
      return true;
    }
    const bool isObject = container.is_object();
    switch (state_) {
      case State::Start:
        if (isObject) {
          rootIsObject_ = true;
          state_ = State::Root;
        } else {
          skipping_ = 1;
          state_ = State::Done;
        }
        return true;
      case State::Root:
        if (rootKey_ == "files") {
          files_.clear();
          m_.has_files_array = !isObject;
          if (!isObject) {
            state_ = State::Files;
            return true;
          }
          skipping_ = 1;
        } else if (Kept(rootKey_)) {
          Begin(Piece::Member, std::move(container));
        } else {
          skipping_ = 1;
        }
        return true;
      case State::Files:
        if (!isObject) return Fail(Refused{"bad_entry", " entry=" + std::to_string(files_.size())});
        Begin(Piece::Entry, std::move(container));
        return true;
      case State::Done:
        skipping_ = 1;
        return true;
    }
    return true;
  }

  bool Close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (!stack_.empty()) {
      stack_.pop_back();
      if (stack_.empty()) return Finish();
      return true;
    }
    state_ = state_ == State::Files ? State::Root : State::Done;
    return true;
  }

  static bool Kept(const std::string& key) {
    return key == "run_path" || key == "manifest_version" || key == "options" || key == "client_settings";
  }

  void Begin(Piece piece, json container) {
    piece_ = piece;
    tree_ = std::move(container);
    stack_.push_back(&tree_);
  }

  json* Insert(json v) {
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  bool Finish() {
    if (piece_ == Piece::Member) {
      members_[rootKey_] = std::move(tree_);
    } else {
      try {
        files_.push_back(ReadManifestFile(tree_, files_.size()));
      } catch (Refused& r) {
        return Fail(std::move(r));
      }
    }
    tree_ = json();
    return true;
  }

  bool Fail(Refused r) {
    refusal_ = std::move(r);
    return false;
  }

  Manifest& m_;
  State state_ = State::Start;
  bool rootIsObject_ = false;
  std::string rootKey_;
  std::size_t skipping_ = 0;  // open containers of a value being skipped
  Piece piece_ = Piece::Member;
  json tree_;                  // the piece being built
  std::vector<json*> stack_;   // its open containers, innermost last
  std::string key_;            // the key of the next value inside the piece
  std::map<std::string, json> members_;
  std::optional<Refused> refusal_;
  std::vector<ManifestFile> files_;  // the entries read so far
};

// How often `what` occurs in `text`: an upper bound of the file entries ("path" is a member
// of each; one spelt with escapes is not counted and only makes the list grow).
std::size_t CountOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void ReadTopLevel(std::map<std::string, json>& members, Manifest& m) {
  if (auto it = members.find("run_path"); it != members.end()) {
    if (!it->second.is_string()) Refuse("bad_run_path", " member=run_path");
    m.run_path = it->second.get<std::string>();
  }
  if (auto it = members.find("manifest_version"); it != members.end()) {
    // An empty version is what a manifest without one means; anything else must be a token.
    if (!it->second.is_string()) Refuse("bad_version", " member=manifest_version");
    m.manifest_version = it->second.get<std::string>();
    if (!m.manifest_version.empty() && !IsManifestVersionToken(m.manifest_version)) {
      Refuse("bad_version", " member=manifest_version");
    }
  }
  if (auto it = members.find("options"); it != members.end()) ReadOptions(it->second, m);
  if (auto it = members.find("client_settings"); it != members.end()) ReadClientSettings(it->second, m);
}

}  // namespace

std::optional<Sha256Digest> Sha256Digest::FromHex(std::string_view hex) {
  Sha256Digest d;
  if (hex.size() != 2 * d.bytes_.size()) return std::nullopt;
  const std::optional<std::string> bytes = DecodeHex(hex);
  if (!bytes) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), d.bytes_.begin());
  d.set_ = true;
  return d;
}

Sha256Digest Sha256Digest::FromBytes(const unsigned char* bytes) {
  Sha256Digest d;
  std::copy(bytes, bytes + d.bytes_.size(), d.bytes_.begin());
  d.set_ = true;
  return d;
}

std::string Sha256Digest::Hex() const {
  if (!set_) return {};
  return EncodeHex(bytes_.data(), bytes_.size());
}

bool Sha256Digest::operator==(std::string_view hex) const { return Hex() == hex; }

const std::vector<ClientSettingDef>& Manifest::ClientSettingsFor(const std::string& clientKey) const {
  static const std::vector<ClientSettingDef> kNone;
  auto it = client_settings.find(clientKey);
  return it == client_settings.end() ? kNone : it->second;
}

bool IsManifestVersionToken(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  for (const char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<Manifest> ParseManifest(std::string_view text, ManifestRefusal* refusal) {
  auto refuse = [&](Refused r) -> std::optional<Manifest> {
    if (refusal) *refusal = ManifestRefusal{std::move(r.reason), std::move(r.detail)};
    return std::nullopt;
  };
  // Deeper documents than any real manifest are refused before the parser walks them.
  if (JsonNestingDepth(text) > kMaxJsonNesting) return refuse({"not_json", " error=nested too deeply"});
  Manifest m;
  try {
    ManifestSax sax(m);
    sax.ReserveFiles(CountOf(text, "\"path\""));
    const bool parsed = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (sax.refusal()) return refuse(*sax.refusal());
    if (!parsed) return refuse({"not_json", ""});
    if (!sax.rootIsObject()) return refuse({"not_object", ""});
    sax.TakeFiles();
    ReadTopLevel(sax.members(), m);
    CheckPathSet(m.files);
    CheckRunPath(m);
  } catch (Refused& r) {
    return refuse(std::move(r));
  } catch (const std::bad_alloc&) {
    return refuse({"not_json", " error=out of memory"});
  } catch (const std::exception& e) {
    return refuse({"not_json", std::string(" error=") + e.what()});
  }
  return m;
}

void LogManifestParsed(const Manifest& m) {
  if (!m.manifest_version.empty()) LogLine("[INFO] manifest version=" + m.manifest_version);
  LogLine("[INFO] manifest parsed: run_path=" + m.run_path);
  if (m.has_options) LogLine("[INFO] manifest option count: " + std::to_string(m.options.size()));
  if (m.has_client_settings) {
    LogLine("[INFO] manifest client settings count: " + std::to_string(m.client_settings.size()));
  }
  if (m.has_files_array) {
    LogLine("[INFO] manifest file count: " + std::to_string(m.files.size()));
  } else {
    LogLine("[WARN] manifest has no files array");
  }
}

}  // namespace hv
