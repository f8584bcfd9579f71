// An update that runs out of disk space, through halvorn-cli against nginx, with the
// install folder on a small tmpfs: the run ends with "error_disk_full" before it fetches the
// file that does not fit, and the installed file it was to replace stays whole.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings_file.h"
#include "e2e/nginx_publish.h"
#include "e2e/nginx_server.h"
#include "halvorn/build_config.h"
#include "integration/cli_process.h"
#include "integration/update_fixture.h"
#include "support/test_support.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class DiskFull : public ::testing::Test {
 protected:
  void Publish(const std::string& version, const std::vector<ClientFile>& files) { PublishClassic(nginx, version, files); }
  // Answers nginx has logged for `uri`.
  int RequestsFor(const std::string& uri) const {
    std::ifstream in(dir.path() / "nginx" / "access.log");
    int count = 0;
    std::string status, bytes, logged;
    while (in >> status >> bytes >> logged) count += logged == uri ? 1 : 0;
    return count;
  }

  ScopedWorkDir dir;
  Nginx nginx{dir.path() / "nginx"};
};

// A run keeps a 64 MiB margin free, so the volume holds the install and that margin but not
// the new large file on top. The checks run inside the child that sees the small volume;
// each failure has its code.
enum Step : int {
  kOk = 0,
  kSetPath = 10,
  kInstall,
  kUpdateSucceeded,
  kWrongKey,
  kNoSpaceLine,
  kOldFileLost,
  kTooManyTransfers
};

TEST_F(DiskFull, AnUpdateThatDoesNotFitEndsWithDiskFullBeforeItsTransferAndKeepsTheOldFile) {
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx" / "error.log");
  WriteFile("settings.bin", EncodeSettingsPayload(json{{"patch_url", nginx.BaseUrl()}}.dump(), kBuildSettingsKey));
  const std::string bigV1 = RandomBytes(2 * 1048576, 1);
  const std::vector<ClientFile> v1 = {{.path = "bin/game.sh", .content = "#!/bin/sh\n"},
                                      {.path = "data/big.bin", .content = bigV1},
                                      {.path = "data/text.dat", .content = std::string(200000, 't')}};
  Publish("v1", v1);
  const fs::path volume = dir.path() / "volume";
  fs::create_directories(volume);

  std::string lastError;
  const int rc = RunOnTinyVolume(volume, 80 * 1048576, [&]() -> int {
    if (RunCli({"set-install-path", "classic", (volume / "Classic").string()}).rc != 0) return kSetPath;
    if (RunCli({"install", "classic"}).rc != 0) return kInstall;
    // The new version of the large file and the margin are more than the volume has left.
    std::vector<ClientFile> v2 = v1;
    v2[1].content = RandomBytes(30 * 1048576, 2);
    Publish("v2", v2);
    const CliResult update = RunCli({"update", "classic"});
    if (update.rc != 1) return kUpdateSucceeded;
    if (LastLine(update.err).rfind("error: error_disk_full: ", 0) != 0) return kWrongKey;
    if (ReadFile("launcher.log").find("[ERROR] insufficient disk space for update client=classic") ==
        std::string::npos) {
      return kNoSpaceLine;
    }
    if (ReadFile(volume / "Classic" / "data" / "big.bin") != bigV1) return kOldFileLost;
    // nginx logs an answer once its connection is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (RequestsFor("/classic/files/data/big.bin") > 1) return kTooManyTransfers;  // the install's only
    return kOk;
  });
  if (rc == kNoTinyVolume) GTEST_SKIP() << "this machine does not allow mounting a small tmpfs";
  EXPECT_EQ(rc, kOk) << "failed at step " << rc << "\n" << ReadFile("launcher.log");
}

}  // namespace
}  // namespace hv::test
