// cmake --install (what make install runs) into a temporary prefix: the launcher folder,
// the desktop entry and the icon, and the entry starting the installed launcher in its folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher_process.h"
#include "support/test_support.h"

namespace hv::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Inside single quotes a POSIX shell expands nothing, so only an embedded single quote needs work:
// it closes the quoting, adds an escaped quote and reopens it. For example, it's becomes
// 'it'\''s'. An empty string becomes '', which still counts as one argument.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Installs this build tree; the result of the command.
int Install(const fs::path& prefix, const fs::path& destdir = {}) {
  // The assignment in front of the command sets DESTDIR for that one process only; with an empty
  // destdir it is left out altogether.
  std::string cmd = destdir.empty() ? "" : "DESTDIR=" + ShellQuote(destdir.string()) + " ";
  cmd += ShellQuote(HV_CMAKE_COMMAND) + " --install " + ShellQuote(HALVORN_BINARY_DIR) + " --prefix " +
         ShellQuote(prefix.string()) + " >install.log 2>&1";
  // This is the raw status of std::system, not an exit code: on Linux an exit with 1 comes back as
  // 256. Callers should compare it with 0 only.
  return std::system(cmd.c_str());
}

// Group headers and comments are skipped, so the keys of all groups share one map and a later
// duplicate replaces an earlier one.
std::map<std::string, std::string> DesktopEntry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(ReadFile(file));
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first '=' keeps later ones in the value: "Exec=a=b" gives the key "Exec"
    // and the value "a=b". Blank lines have no '=', so line[0] is not looked at for them.
    const auto eq = line.find('=');
    if (eq != std::string::npos && line[0] != '[' && line[0] != '#') keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Exec's program as a desktop reads it: the string value's escapes, then the one quoted argument's.
std::string ExecProgram(const std::string& exec) {
  std::string value, program;
  // First level of escaping: a backslash goes and the character after it stays. Four backslashes
  // in the file are two after this loop and one after the next. A lone backslash at the end is
  // kept.
  for (std::size_t i = 0; i < exec.size(); ++i) value += exec[i] == '\\' && i + 1 < exec.size() ? exec[++i] : exec[i];
  // The size check stops a single '"' from passing as both the opening and the closing quote. An
  // unquoted value is returned without the second pass, so its %% stays doubled.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\') ++i;
    else if (value[i] == '%') ++i;  // %% is a literal %
    // After a skipped '\' or '%' this appends the character that followed it. The skip can reach
    // the closing quote at most, so the index stays in range.
    program += value[i];
  }
  return program;
}

TEST(Install, LauncherFolderDesktopEntryAndIconUnderThePrefixStagedInDestdir) {
  ScopedWorkDir dir;
  // The space makes the quoting matter, both in the shell command and in the entry's Exec line.
  const fs::path prefix = dir.path() / "opt dir";
  const fs::path stage = dir.path() / "stage";
  ASSERT_EQ(Install(prefix, stage), 0) << ReadFile("install.log");

  // The leading slash has to go: appending an absolute path with / would discard stage, and the
  // checks below would look in the real prefix.
  const fs::path root = stage / prefix.relative_path();
  for (const char* file : {"halvorn/halvorn", "halvorn/halvorn-cli", "halvorn/halvorn-publish", "halvorn/helper/swapkin"}) {
    // X_OK asks for execute permission, so a file installed without its mode bits fails here too.
    EXPECT_EQ(::access((root / file).c_str(), X_OK), 0) << file;
  }
  for (const char* file : {"halvorn/languages/en.json", "halvorn/languages/ko.json", "halvorn/assets/background.jpg",
                           "share/applications/halvorn.desktop"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  }
  EXPECT_EQ(ReadFile(root / "share/icons/hicolor/256x256/apps/halvorn.png"),
            ReadFile(fs::path(HALVORN_SOURCE_DIR) / "data/assets/icon.png"));
  EXPECT_FALSE(fs::exists(prefix)) << "DESTDIR stages everything";

  // The entry names where the files will be, not where they were staged.
  const fs::path entry = root / "share/applications/halvorn.desktop";
  const auto keys = DesktopEntry(entry);
  EXPECT_EQ(keys.at("Path"), (prefix / "halvorn").string());
  EXPECT_EQ(ExecProgram(keys.at("Exec")), (prefix / "halvorn/halvorn").string());
  EXPECT_EQ(keys.at("Icon"), "halvorn");
  // A missing validator fails the test instead of skipping it.
  ASSERT_TRUE(OnPath("desktop-file-validate")) << "desktop-file-validate is missing: scripts/deps.sh --group test";
  const std::string validate = "desktop-file-validate " + ShellQuote(entry.string()) + " >validate.log 2>&1";
  EXPECT_EQ(std::system(validate.c_str()), 0) << ReadFile("validate.log");
}

// make install puts the commands on PATH as links into the launcher folder and ships their
// completions; halvorn-cli started through a link works on the launcher folder unless the
// current folder is a launcher folder itself (it holds settings.bin).
TEST(Install, CommandLinksOnPathAndTheirCompletions) {
  ScopedWorkDir dir;
  const fs::path prefix = dir.path() / "pre fix";
  ASSERT_EQ(Install(prefix), 0) << ReadFile("install.log");
  for (const char* program : {"halvorn-cli", "halvorn-publish"}) {
    const fs::path link = prefix / "bin" / program;
    EXPECT_TRUE(fs::is_symlink(link)) << program;
    // read_symlink gives the stored text, which pins the link as relative; the next check resolves
    // it to the installed program.
    EXPECT_EQ(fs::read_symlink(link), fs::path("../halvorn") / program);
    EXPECT_TRUE(fs::equivalent(link, prefix / "halvorn" / program)) << program;
    EXPECT_EQ(ReadFile(prefix / "share/bash-completion/completions" / program),
              ReadFile(std::string(HALVORN_LAUNCHER_DIR) + "/" + program + ".bash"))
        << program;
  }

  fs::create_directories("runtime");
  // A runtime directory must be accessible to its owner alone. create_directories follows the
  // umask, often giving 0755, so the mode is replaced with exactly 0700.
  fs::permissions("runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env = BaseEnv();
  for (std::string& v : env) {
    // Putting the installed bin folder first makes the bare name halvorn-cli resolve to the link
    // under test; substr(5) drops "PATH=" from the old value.
    if (v.rfind("PATH=", 0) == 0) v = "PATH=" + (prefix / "bin").string() + ":" + v.substr(5);
  }
  env.push_back("XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string());
  env.push_back("XDG_DATA_HOME=" + (dir.path() / "data").string());
  // Runs a status command in cwd and returns the install path it reports for classic, which shows
  // the folder the program worked on. Each call overwrites out.txt and err.txt.
  const auto statusIn = [&](const fs::path& cwd, const std::vector<std::string>& argv) {
    const pid_t pid = Spawn(argv, env, cwd, (dir.path() / "out.txt").string(), (dir.path() / "err.txt").string());
    const auto code = WaitForExit(pid, 20s);
    // A run that outlasts the 20 seconds fails here as well, because an empty optional does not
    // equal 0.
    EXPECT_EQ(code, 0) << ReadFile(dir.path() / "err.txt");
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so ends
    // up as "unreadable".
    const auto status = nlohmann::json::parse(ReadFile(dir.path() / "out.txt"), nullptr, false);
    return status.is_object() ? status["clients"]["classic"].value("install_path", "") : std::string("unreadable");
  };
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string launcherFolder = (prefix / "halvorn" / "Classic").string();
  // Through the shell the program sees only its bare name as argv[0], while the next call passes
  // the link's full path; both have to lead to the launcher folder.
  EXPECT_EQ(statusIn(elsewhere, {"/bin/sh", "-c", "halvorn-cli status"}), launcherFolder);
  EXPECT_EQ(statusIn(elsewhere, {(prefix / "bin" / "halvorn-cli").string(), "status"}), launcherFolder);
  EXPECT_EQ(statusIn(elsewhere, {(prefix / "halvorn" / "halvorn-cli").string(), "status"}),
            (elsewhere / "Classic").string())
      << "started as itself: the current folder";
  // An empty file is enough, since its presence is what counts. It must come after the calls
  // above, which share this folder and expect it to hold no settings.bin.
  WriteFile(elsewhere / "settings.bin", "");
  EXPECT_EQ(statusIn(elsewhere, {"/bin/sh", "-c", "halvorn-cli status"}), (elsewhere / "Classic").string());
  EXPECT_FALSE(fs::exists(prefix / "halvorn" / "config.json"));
}

TEST(Install, TheDesktopEntryStartsTheLauncherInItsOwnFolder) {
  ScopedWorkDir dir;
  // The '%' has to be written as %% in Exec, while the space calls for quotes; ExecProgram must
  // undo both to give a path that can be started.
  const fs::path prefix = dir.path() / "pre fix%";
  ASSERT_EQ(Install(prefix), 0) << ReadFile("install.log");
  const auto keys = DesktopEntry(prefix / "share/applications/halvorn.desktop");

  // Without a display the launcher stops after its start-up, which writes launcher.log
  // into its working folder.
  fs::create_directories("runtime");
  fs::permissions("runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env = BaseEnv();
  env.push_back("XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string());
  env.push_back("XDG_DATA_HOME=" + (dir.path() / "data").string());
  // The entry's Path becomes the working folder, as it would when a desktop starts the program.
  const pid_t pid = Spawn({ExecProgram(keys.at("Exec"))}, env, keys.at("Path"), "/dev/null",
                          (dir.path() / "stderr.txt").string());
  const auto code = WaitForExit(pid, 20s);
  // This has to stop the test, since the next line dereferences the optional.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, -1) << ReadFile("stderr.txt");
  // Finding the log under the prefix shows that the launcher really ran in the folder named by
  // Path, not in the test's own.
  EXPECT_NE(ReadFile(prefix / "halvorn/launcher.log").find("[INFO] launcher startup"), std::string::npos);
}

}  // namespace
}  // namespace hv::test
