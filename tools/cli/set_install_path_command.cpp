// `halvorn-cli set-install-path CLIENT DIR`: where the client is installed. Like the
// window's folder button, only while the client is not installed.
#include <cstdio>

#include "../common/command_table.h"
#include "client_session.h"
#include "output.h"
#include "system/install_folder.h"

namespace {

using namespace hv;

// Nothing is stored until the install state and the folder have both passed their checks; each
// refusal has its own error key.
int RunSetInstallPath(const tool::Args& args) {
  if (auto bad = cli::CheckArgs(args, 2, "set-install-path CLIENT DIR")) return *bad;
  if (args[1].empty()) return tool::UsageError(cli::kProgram, "the folder must not be empty");
  cli::ClientSession session;
  if (int rc = session.Open(args[0])) return rc;
  // Any state other than not installed refuses, including a client that merely has an update
  // waiting. Changing the path then would leave config.json pointing away from the files already
  // on disk.
  if (session.Entry().install_state != kInstallStateNotInstalled) {
    return session.Fail("error_client_installed", args[0] + " is installed in " + session.Entry().install_path +
                                  "; uninstall it before choosing another folder");
  }
  // The function answers with the reason as text, and an empty string means the folder is
  // accepted.
  if (const std::string refusal = InstallFolderRefusal(args[1]); !refusal.empty()) {
    return session.Fail("error_folder_refused", refusal);
  }
  if (!session.config().SetInstallPath(args[0], args[1])) {
    return session.Fail("error_config_not_saved", "config.json could not be written; the install folder of " +
                                                      args[0] + " is not saved");
  }
  // Read back from the session, so the line shows the path as stored, which may differ from the
  // argument.
  const std::string path = session.Entry().install_path;
  cli::Result(args[0] + " install_path=" + path, {{"client", args[0]}, {"install_path", path}});
  return tool::kExitOk;
}

tool::CommandRegistration registration{
    {"set-install-path", "CLIENT DIR", "choose the install folder of a client that is not installed",
     RunSetInstallPath}};

}  // namespace
