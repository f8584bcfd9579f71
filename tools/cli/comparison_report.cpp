/*
 * Asks the updater what an update would fetch and delete, and turns the answer into a result line
 * and an exit code. The comparison runs through the session's CallAndWait, so Ctrl-C or an
 * exception ends the command before the result is read. Failures are sorted out first, then the
 * up-to-date case, and last the pending update.
 */
#include "comparison_report.h"

#include <cstdio>

#include "../common/command_table.h"
#include "client_session.h"
#include "output.h"
#include "update/transfer/run_progress.h"

namespace hv::cli {

int CompareAndReport(ClientSession& session, const std::string& clientId) {
  // Filled on the worker thread, which CallAndWait joins before it returns, so the reads below
  // need no lock.
  UpdateComparison result;
  if (int rc = session.CallAndWait([&] { result = session.Updater().CompareWithServer(); })) return rc;
  if (result.errorKey == "error_server_unreachable") {
    return session.Fail(result.errorKey,
                        "no patch server answered the check for " + clientId + " (" + session.MirrorText() + ")");
  }
  if (!result.compared) {
    return session.Fail(result.errorKey.empty() ? "error_check_incomplete" : result.errorKey,
                        "the check for " + clientId + " could not compare the files with the patch server");
  }
  if (!result.updateAvailable) {
    Result(clientId + " up to date version=" + result.version,
           {{"client", clientId}, {"state", "up_to_date"}, {"version", result.version}});
    return tool::kExitOk;
  }
  // JSON output carries these paths in delete_paths instead.
  if (!Output().quiet && !Output().json) {
    for (const std::string& path : result.deletePaths) std::fprintf(stderr, "%s: would delete %s\n", kProgram, path.c_str());
  }
  // With bytes=1000 and deltaBytes=400 the text gains delta_bytes=400; with both at 1000 it omits
  // the field, while the JSON has it either way.
  Result(clientId + " update available version=" + result.version + " files=" + std::to_string(result.fileCount) +
             " bytes=" + std::to_string(result.bytes) + " (" + HumanSize(result.bytes) + ")" +
             // Only where delta updates would save something (a tree with chunk lists).
             (result.deltaBytes != result.bytes
                  ? " delta_bytes=" + std::to_string(result.deltaBytes) + " (" + HumanSize(result.deltaBytes) + ")"
                  : std::string()) +
             " deletes=" + std::to_string(result.deletePaths.size()),
         {{"client", clientId}, {"state", "update_available"}, {"version", result.version},
          {"files", result.fileCount}, {"bytes", result.bytes}, {"delta_bytes", result.deltaBytes},
          {"deletes", result.deletePaths.size()},
          {"delete_paths", result.deletePaths}},
         kExitNotReady);
  return kExitNotReady;
}

}  // namespace hv::cli
