#pragma once
// Small helpers for the self-update tests: zip packages written with libarchive, and
// running a built program as a process in a chosen folder.

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace hv::test {

// A zip holding the given (name, content) files.
inline bool MakeZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  archive* w = archive_write_new();
  archive_write_set_format_zip(w);
  bool ok = archive_write_open_filename(w, path.c_str()) == ARCHIVE_OK;
  for (const auto& [name, content] : files) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    ok = archive_write_header(w, entry) == ARCHIVE_OK &&
         (content.empty() || archive_write_data(w, content.data(), content.size()) == static_cast<la_ssize_t>(content.size()));
    archive_entry_free(entry);
  }
  ok = archive_write_close(w) == ARCHIVE_OK && ok;
  archive_write_free(w);
  return ok;
}

// The same zip as a Windows tool writes it: every entry "made by" MS-DOS, no Unix modes.
inline bool MakeZipWithoutUnixModes(const std::filesystem::path& path,
                                    const std::vector<std::pair<std::string, std::string>>& files) {
  if (!MakeZip(path, files)) return false;
  std::string zip = ReadFile(path);
  std::size_t patched = 0;
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos && at + 46 <= zip.size();
       at = zip.find("PK\x01\x02", at + 4)) {
    zip[at + 5] = '\0';                   // "version made by": host system 0, MS-DOS
    zip.replace(at + 38, 4, 4, '\0');     // external attributes: no mode bits
    ++patched;
  }
  WriteFile(path, zip);
  return patched == files.size();
}

struct ProcessResult {
  int rc = -1;
  std::string out;
  std::string err;
};

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `program` with `args` in `folder`, stdin from `input`, extra environment `env`;
// waits for it and returns its exit status and output. The bookkeeping files live in
// `scratch` so they never show up in `folder`.
inline ProcessResult RunProgram(const std::filesystem::path& scratch, const std::filesystem::path& folder,
                                const std::string& program, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
  static int counter = 0;
  const std::string stem = (scratch / (".run" + std::to_string(++counter))).string();
  WriteFile(stem + ".in", input);
  std::string cmd = "cd " + ShellQuote(folder.string()) + " && env";
  for (const auto& [k, v] : env) cmd += " " + ShellQuote(k + "=" + v);
  cmd += " " + ShellQuote(program);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " <" + ShellQuote(stem + ".in") + " >" + ShellQuote(stem + ".out") + " 2>" + ShellQuote(stem + ".err") +
         "; echo $? >" + ShellQuote(stem + ".rc");
  ProcessResult r;
  if (std::system(cmd.c_str()) != 0) return r;
  r.rc = std::stoi(ReadFile(stem + ".rc"));
  r.out = ReadFile(stem + ".out");
  r.err = ReadFile(stem + ".err");
  for (const char* ext : {".in", ".out", ".err", ".rc"}) std::filesystem::remove(stem + ext);
  return r;
}

// Waits until `path` exists, up to `timeout`.
inline bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace hv::test
