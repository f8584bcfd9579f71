// Archives of any content unpacked in-process: nothing lands outside the destination,
// no link is ever created, and a refusal always says why.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "update/zip_extract.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  hv::fuzz::WriteBytes("archive.zip", hv::fuzz::AsText(data, size));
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
  box.Clear();
  box.CheckNothingOutside();
  return 0;
}
