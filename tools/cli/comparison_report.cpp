#include "comparison_report.h"

#include <cstdio>

#include "../common/command_table.h"

namespace hv::cli {

std::string HumanBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

int CompareAndReport(ClientSession& session, const std::string& clientId) {
  UpdateComparison result;
  if (int rc = session.CallAndWait([&] { result = session.Updater().CompareWithServer(); })) return rc;
  if (!result.compared) {
    return session.Fail(result.errorKey.empty() ? "error" : result.errorKey,
                        "the check for " + clientId + " could not compare the files with the patch server");
  }
  if (!result.updateAvailable) {
    std::printf("%s up to date version=%s\n", clientId.c_str(), result.version.c_str());
    std::fflush(stdout);
    return tool::kExitOk;
  }
  std::printf("%s update available version=%s files=%zu bytes=%lld (%s)\n", clientId.c_str(), result.version.c_str(),
              result.fileCount, static_cast<long long>(result.bytes), HumanBytes(result.bytes).c_str());
  std::fflush(stdout);
  return kExitNotReady;
}

}  // namespace hv::cli
