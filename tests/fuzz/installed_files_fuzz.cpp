// file_hash_cache/<client>.installed.json of any content, and the uninstall that trusts
// it. "@INSTALL@" in the input stands for the absolute install folder (so seeds can name
// it). The record keeps only safe, normalised, sorted, unique paths; the uninstall removes
// nothing outside the install folder (a folder link is never descended through), never a
// file the record does not list, and a link only as a link.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "config/installed_files.h"
#include "system/paths.h"
#include "update/client_uninstall.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

const char* const kPlanted[] = {"a.txt", "sub/b.txt", "sub/deeper/c.txt", "lnk", "dirlnk"};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool Present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  const fs::path work = box.work();
  const fs::path game = work / "game";
  fs::create_directories(game / "sub" / "deeper");
  fs::create_directories(work / "outside");
  hv::fuzz::WriteBytes(work / "keep.txt", "player's file outside the install folder");
  hv::fuzz::WriteBytes(work / "outside" / "kept.txt", "behind a folder link");
  for (const char* rel : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}) hv::fuzz::WriteBytes(game / rel, rel);
  fs::create_symlink("../keep.txt", game / "lnk");
  fs::create_directory_symlink("../outside", game / "dirlnk");

  const std::string input = Replaced(hv::fuzz::AsText(data, size), "@INSTALL@", game.string());
  fs::create_directories("file_hash_cache");
  const fs::path recordPath = hv::InstalledFilesPath("client");
  hv::fuzz::WriteBytes(recordPath, input);

  const auto record = hv::LoadInstalledFiles(recordPath, game.string());
  std::set<std::string> listed;
  if (record) {
    hv::fuzz::Check(record->install_path == game.string(), "a record for another folder accepted");
    hv::fuzz::Check(std::is_sorted(record->files.begin(), record->files.end()), "record files not sorted");
    for (const std::string& f : record->files) {
      hv::fuzz::Check(hv::SafeRelativePath(f) == f, "unsafe or unnormalised path kept: " + f);
      hv::fuzz::Check(listed.insert(f).second, "path listed twice: " + f);
    }
  }

  hv::RemoveClientInstall("client", game.string());

  hv::fuzz::Check(Present(work / "keep.txt"), "a file outside the install folder was removed");
  hv::fuzz::Check(Present(work / "outside" / "kept.txt"), "a file behind a folder link was removed");
  if (record) {
    for (const char* rel : kPlanted) {
      if (!listed.count(rel)) hv::fuzz::Check(Present(game / rel), std::string("an unlisted file was removed: ") + rel);
    }
  }
  box.Clear();
  box.CheckNothingOutside();
  return 0;
}
