// Archives of any content unpacked in-process: nothing lands outside the destination,
// no link is ever created, and a refusal always says why.
//
// An input that starts with "S\n" is a list of entries that the harness writes as a zip
// archive itself (libarchive is not instrumented, so the fuzzer learns entry names far
// faster this way): one line per entry, a type letter and the name, "f name" (a file
// holding its name), "d name", "l name>target" (symbolic link), "h name>target" (hard
// link). A written archive of safe names that unpacks must give every file.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"
#include "update/archives/zip_extract.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  char type;
  std::string name;
  std::string target;
};

std::vector<Entry> ParseEntries(const std::string& text) {
  std::vector<Entry> entries;
  std::size_t start = 2;
  while (start < text.size() && entries.size() < 64) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() < 3 || line[1] != ' ') continue;
    Entry e{line[0], line.substr(2), ""};
    // The archive stores names as C strings.
    if (const std::size_t nul = e.name.find('\0'); nul != std::string::npos) e.name.resize(nul);
    if (e.type == 'l' || e.type == 'h') {
      const std::size_t arrow = e.name.find('>');
      if (arrow == std::string::npos) continue;
      e.target = e.name.substr(arrow + 1);
      e.name.resize(arrow);
    }
    if (!e.name.empty() && std::string("fdlh").find(e.type) != std::string::npos) entries.push_back(e);
  }
  return entries;
}

std::string WriteZip(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  hv::fuzz::Check(archive_write_open_memory(a, buffer.data(), buffer.size(), &used) == ARCHIVE_OK, "open_memory");
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.type) {
      case 'f': archive_entry_set_filetype(entry, AE_IFREG); archive_entry_set_size(entry, e.name.size()); break;
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); archive_entry_set_perm(entry, 0755); break;
      case 'l': archive_entry_set_filetype(entry, AE_IFLNK); archive_entry_set_symlink(entry, e.target.c_str()); break;
      default: archive_entry_set_filetype(entry, AE_IFREG); archive_entry_set_hardlink(entry, e.target.c_str()); break;
    }
    if (archive_write_header(a, entry) == ARCHIVE_OK && e.type == 'f') {
      archive_write_data(a, e.name.data(), e.name.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Where an entry lands below the destination ("/" separated, empty and "." segments
// dropped, "\\" a separator as well): "" when the extractor refuses the name anyway.
std::string Landing(const std::string& name) {
  std::string path;
  for (char c : name) path += c == '\\' ? '/' : c;
  if (path.empty() || path[0] == '/' || (path.size() >= 2 && path[1] == ':')) return "";
  std::string rel;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "..") return "";
    if (!segment.empty() && segment != ".") rel += (rel.empty() ? "" : "/") + segment;
    start = end + 1;
  }
  return rel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  const std::string input = hv::fuzz::AsText(data, size);
  const bool structured = input.rfind("S\n", 0) == 0;
  const std::vector<Entry> entries = structured ? ParseEntries(input) : std::vector<Entry>{};
  hv::fuzz::WriteBytes("archive.zip", structured ? WriteZip(entries) : input);
  fs::create_directory("dest");

  std::string error;
  const bool ok = hv::ExtractArchiveInProcess("archive.zip", "dest", error);
  hv::fuzz::Check(ok || !error.empty(), "a failed extraction without a reason");

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(box.work(), ec)) {
    const std::string name = entry.path().filename().string();
    hv::fuzz::Check(name == "archive.zip" || name == "dest", "written next to the destination: " + name);
  }
  hv::fuzz::Check(!ec, "cannot list the work folder");
  for (auto it = fs::recursive_directory_iterator("dest", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status();
    hv::fuzz::Check(!fs::is_symlink(status), "a link was created: " + it->path().string());
    hv::fuzz::Check(fs::is_directory(status) || fs::is_regular_file(status),
                    "a special file was created: " + it->path().string());
    if (fs::is_regular_file(status)) {
      hv::fuzz::Check(fs::hard_link_count(it->path()) == 1, "a hard link was created: " + it->path().string());
    }
  }
  hv::fuzz::Check(!ec, "cannot walk the destination");
  if (structured && ok) {
    // The last entry of a name wins, and an entry below a file's name replaces that file
    // by a folder; only names used once and by nothing below them are checked.
    std::map<std::string, int> uses;
    for (const Entry& e : entries) {
      const std::string rel = Landing(e.name);
      ++uses[rel];
      for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        uses[rel.substr(0, slash)] += 2;
      }
    }
    for (const Entry& e : entries) {
      // A trailing separator makes a zip entry a folder.
      const std::string rel = Landing(e.name);
      if (e.type != 'f' || rel.empty() || uses[rel] != 1 || e.name.back() == '/' || e.name.back() == '\\') continue;
      hv::fuzz::Check(hv::fuzz::ReadBytes(fs::path("dest") / rel) == e.name, "file missing or wrong after success: " + rel);
    }
  }
  box.Clear();
  box.CheckNothingOutside();
  return 0;
}
