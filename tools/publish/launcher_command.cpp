// `halvorn-publish launcher --package ZIP --version V --key KEY OUTPUT_DIR`: lays out a
// launcher release for the patch tree: OUTPUT_DIR/launcher/launcher-<V>.zip and the signed
// OUTPUT_DIR/launcher/version.json that points at it by a path under each mirror.
//
// The package carries its version in its name, so a cache that still holds an older
// package can never hand it out for the new version file. The package is placed before the
// version file, and each is written to a temporary file and renamed, so a launcher never
// reads a version file whose package is missing or half-written.
#include <filesystem>
#include <optional>
#include <string>

#include "../common/command_table.h"
#include "platform/os.h"
#include "publish_common.h"
#include "system/file_helpers.h"
#include "update/self_update/package_signature.h"

namespace {

namespace fs = std::filesystem;
using hv::publish::BadInput;

int RunLauncher(const hv::tool::Args& args) {
  int rc = 0;
  auto parsed = hv::publish::ParseArgs(args, {{"--package"}, {"--version"}, {"--key"}}, {"OUTPUT_DIR"},
                                       "launcher", rc);
  if (!parsed) return rc;
  const std::string version = parsed->Value("--version");
  if (!hv::IsDottedVersion(version)) {
    return hv::tool::UsageError(hv::publish::kProgram,
                                "launcher: --version takes dot-separated numbers such as 1.0.186.0 (launchers compare "
                                "versions that way, and it names the package)");
  }
  std::string why;
  if (!hv::publish::CheckLauncherPackage(parsed->Value("--package"), why)) {
    return BadInput("launcher: refusing the package: " + why);
  }
  const std::optional<std::string> package = hv::publish::ReadWholeFile(parsed->Value("--package"));
  if (!package) return BadInput("launcher: cannot read the package " + parsed->Value("--package"));

  const std::string name = "launcher-" + version + ".zip";
  const std::string url = "launcher/" + name;
  const auto doc = hv::publish::SignLauncherPackage(parsed->Value("--key"), *package, version, url, why);
  if (!doc) return BadInput("launcher: " + why);

  const fs::path folder = hv::os::ToFsPath(parsed->positionals[0]) / "launcher";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return BadInput("launcher: cannot create " + hv::os::FromFsPath(folder) + ": " + ec.message());
  const fs::path packagePath = folder / name;
  // Launchers that already took this version would never see other bytes under it, and a
  // resumed download would mix the two.
  if (const std::optional<std::string> existing = hv::publish::ReadWholeFile(hv::os::FromFsPath(packagePath));
      existing && *existing != *package) {
    return BadInput("launcher: " + hv::os::FromFsPath(packagePath) +
                    " already holds another package of this version; publish it under a new version");
  }
  if (!hv::WriteFileAtomically(packagePath, *package)) {
    return BadInput("launcher: cannot write " + hv::os::FromFsPath(packagePath));
  }
  if (!hv::WriteFileAtomically(folder / "version.json", doc->dump(4) + "\n")) {
    return BadInput("launcher: cannot write " + hv::os::FromFsPath(folder / "version.json"));
  }
  hv::publish::WriteStdout("launcher " + version + " -> " + hv::os::FromFsPath(folder / "version.json") + " and " +
                           hv::os::FromFsPath(packagePath) + "\n");
  return hv::tool::kExitOk;
}

hv::tool::CommandRegistration registration{
    {"launcher", "--package ZIP --version V --key KEY OUTPUT_DIR",
     "put a signed launcher release into OUTPUT_DIR/launcher (version.json and the package)", RunLauncher}};

}  // namespace
