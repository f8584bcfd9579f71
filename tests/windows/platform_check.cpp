// The platform layer and the system subsystem on Windows, run under Wine: real files,
// real processes, the real named mutex. Wine's token reports elevated, so the
// elevation rules are checked through their parts.
#include <gtest/gtest.h>

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/os.h"
#include "platform/private_file.h"
#include "platform/wakeup.h"
#include "system/elevation.h"
#include "system/game_launch.h"
#include "system/paths.h"
#include "system/single_instance.h"

namespace fs = std::filesystem;

namespace {

// The tests call the hv functions on real files, child processes and environment variables and
// compare the answers with fixed expectations or with what Win32 reports. main fills g_selfPath
// before any test runs, because SelfDir, Recorder and the instance test build on it. Tests that
// touch files first make a TempDir, which becomes the working directory, so relative names such as
// target.bin and launcher.log land there. A child is either the recorder, steered by HV_RECORD_
// variables and read back through ReadRecord, or this program with --probe-instance, which answers
// by exit code. Working directory and environment belong to the whole process, so tests must not
// run in parallel threads.
std::string g_selfPath;

// A fresh folder under the temp folder, made the working directory while it lives.
class TempDir {
 public:
  TempDir() {
    previous_ = fs::current_path();
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    static int counter = 0;
    // Wine hands out the same small process ids run after run: add the clock.
    dir_ = fs::path(base) / ("hv-check-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount64()) + "-" + std::to_string(++counter));
    fs::create_directories(dir_);
    // canonical needs an existing folder, so it follows the creation. Tests compare str() with
    // paths built from the current directory, which calls for one resolved spelling.
    dir_ = fs::canonical(dir_);
    fs::current_path(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    // Windows does not delete a folder that is a process's current directory, so the old one comes
    // back before the removal.
    fs::current_path(previous_, ec);
    // Windows refuses to delete a file with the read-only attribute, so a test that stopped
    // between setting and clearing it would otherwise leave its folder behind.
    for (auto& e : fs::recursive_directory_iterator(dir_, ec)) SetFileAttributesA(e.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(dir_, ec);
  }
  std::string str() const { return dir_.string(); }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_, previous_;
};

// Replaces any earlier content. Binary mode keeps line ends as given, and the temporary stream
// closes at the end of the statement, so the text can be read back as soon as this returns. The
// path needs a parent folder, which is created if missing.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Binary mode leaves CR LF visible, which the log stream test depends on. A file that cannot be
// opened reads as an empty string.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits each line at its first equals sign, so a value may hold more of them: "arg1=a=b" gives
// arg1 the value "a=b". Lines without one are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ReadRecord(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadText(file));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Polls up to 500 times, 20 ms apart, so it gives up after about ten seconds. The check after the
// loop decides the result, so a file that appears during the last sleep still counts.
bool WaitForFile(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(p);
}

// The folder of this program, through the conversions the launcher uses for narrow paths.
std::string SelfDir() { return hv::os::FromFsPath(hv::os::ToFsPath(g_selfPath).parent_path()); }
// The recorder program has to lie in the same folder as this one.
std::string Recorder() { return SelfDir() + "\\hv_record_args.exe"; }

// A null value removes the variable for the scope. The destructor removes it too, whatever it held
// before. Only the pointer to the name is kept, so the name must outlive the object, as a literal
// does; the system copies the value, so a temporary string will do there. Children started within
// the scope inherit the setting.
struct ScopedEnv {
  ScopedEnv(const char* n, const char* v) : name(n) { SetEnvironmentVariableA(n, v); }
  ~ScopedEnv() { SetEnvironmentVariableA(name, nullptr); }
  const char* name;
};

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets two listings be compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A plain prefix comparison would accept "C:\Program FilesX", so the match has to end at a
// separator or at the end of the path. Dot-dot parts count as resolved first, and a drive root,
// which already ends in a separator, still works as a base.
TEST(WinPaths, IsPathUnderTable) {
  struct Case {
    const char* path;
    const char* base;
    bool under;
  } cases[] = {
      {"C:\\Program Files\\Game", "C:\\Program Files", true},
      {"c:/program files/game", "C:\\Program Files", true},  // case and separators do not matter
      {"C:\\Program Files", "C:\\Program Files", true},
      {"C:\\Program Files\\", "C:\\Program Files", true},
      {"C:\\Program Files Extra\\x", "C:\\Program Files", false},
      {"C:\\Program FilesX", "C:\\Program Files", false},
      {"C:\\Program Files\\..\\Users\\x", "C:\\Program Files", false},
      {"C:\\anything", "C:\\", true},
      {"D:\\anything", "C:\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::IsPathUnder(c.path, c.base), c.under) << c.path << " under " << c.base;
}

TEST(WinPaths, AbsoluteNormalPathUsesBackslashesAndTheCurrentDirectory) {
  TempDir dir;
  // "classic/.." cancels out and the trailing slash goes. None of these folders exist, so the
  // result cannot depend on finding them on disk.
  EXPECT_EQ(hv::AbsoluteNormalPath("games/classic/../interlude/"), dir.str() + "\\games\\interlude");
  EXPECT_EQ(hv::AbsoluteNormalPath(""), dir.str());
  EXPECT_EQ(hv::AbsoluteNormalPath("C:/x//y/./z/"), "C:\\x\\y\\z");
}

TEST(WinPaths, AnsiNamesRoundTrip) {
  // A letter outside ASCII in the active code page: UTF-8 where the program's manifest asks
  // for it (the launcher's programs do), else 1252's u with diaeresis.
  std::string narrow = GetACP() == CP_UTF8 ? "C:\\Spiele\\Gr\xC3\xBC" "n" : "C:\\Spiele\\Gr\xFC" "n";
  fs::path wide = hv::os::ToFsPath(narrow);
  EXPECT_EQ(hv::os::FromFsPath(wide), narrow);
  // The wide spelling is known for these two code pages only. Under another one the byte FC may be
  // a different letter, so just the round trip is checked.
  if (GetACP() == 1252 || GetACP() == CP_UTF8) {
    EXPECT_EQ(wide.wstring(), L"C:\\Spiele\\Gr\u00FCn");
  }
}

TEST(WinElevation, ProtectedFoldersComeFromTheEnvironment) {
  std::string programFiles = hv::EnvironmentPath("ProgramFiles");
  ASSERT_FALSE(programFiles.empty());
  std::string lower = programFiles;
  // tolower is undefined for negative values, which a plain char outside ASCII can be, hence the
  // unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  EXPECT_TRUE(hv::IsProtectedLocation(programFiles + "\\Halvorn\\classic"));
  EXPECT_TRUE(hv::IsProtectedLocation(lower + "\\halvorn"));
  EXPECT_FALSE(hv::IsProtectedLocation(programFiles + " Extra\\classic"));
  TempDir dir;
  EXPECT_FALSE(hv::IsProtectedLocation(dir.str() + "\\classic"));
  EXPECT_FALSE(hv::IsProtectedLocation("classic"));  // relative: under the temp folder

  // Without ProgramFiles(x86) (32-bit systems) the other folders still count.
  std::string programData = hv::EnvironmentPath("ProgramData");
  ASSERT_FALSE(programData.empty());
  ScopedEnv unset("ProgramFiles(x86)", nullptr);
  EXPECT_TRUE(hv::IsProtectedLocation(programData + "\\Halvorn"));
}

TEST(WinElevation, ElevatedTokenNeverNeedsElevation) {
  ASSERT_TRUE(hv::os::IsProcessElevated()) << "Wine's token is expected to report elevated";
  // The test above shows that folders under ProgramFiles are protected, so a false here has to
  // come from the elevated token and not from the path.
  EXPECT_FALSE(hv::NeedsElevation(hv::EnvironmentPath("ProgramFiles") + "\\Halvorn\\classic"));
}

TEST(WinElevation, WriteTestInDeepestExistingFolderLeavesNothing) {
  TempDir dir;
  fs::create_directories(dir.path() / "install");
  WriteText(dir.path() / "install" / "keep.txt", "k");
  // The listing taken before and compared after would reveal a probe file left by the write test.
  // The missing folders "not" and "yet" must not be created either.
  auto before = Listing(dir.path() / "install");
  EXPECT_EQ(hv::NearestExistingFolder(dir.str() + "\\install\\not\\yet"), dir.str() + "\\install");
  // For a path that names a file, the answer is the folder holding it.
  EXPECT_EQ(hv::NearestExistingFolder(dir.str() + "\\install\\keep.txt"), dir.str() + "\\install");
  EXPECT_TRUE(hv::CanWriteToFolder(dir.str() + "\\install\\not\\yet"));
  EXPECT_EQ(Listing(dir.path() / "install"), before);
  EXPECT_FALSE(fs::exists(dir.path() / "install" / "not"));
}

TEST(WinElevation, ExecutablePathIsThisModule) {
  // Both sides are in normal form, so a difference in spelling alone does not fail the test.
  EXPECT_EQ(hv::ExecutablePath(), hv::LexicallyNormal(g_selfPath));
  EXPECT_EQ(hv::ExecutableDir(), hv::LexicallyNormal(SelfDir()));
}

TEST(WinProcess, ExitCodesAndMissingPrograms) {
  TempDir dir;
  ScopedEnv record("HV_RECORD_FILE", (dir.str() + "\\r.txt").c_str());
  ScopedEnv code("HV_RECORD_EXIT", "7");
  // The child's own exit code comes back, here the 7 set through HV_RECORD_EXIT, while -1 stands
  // for a program that could not be started.
  EXPECT_EQ(hv::os::RunHiddenAndWait(Recorder(), {"x"}, dir.str()), 7);
  EXPECT_EQ(hv::os::RunHiddenAndWait(dir.str() + "\\missing.exe", {}, dir.str()), -1);
  hv::os::SpawnResult started = hv::os::SpawnProcess(dir.str() + "\\helper\\swapkin.exe", {}, dir.str(), true);
  EXPECT_FALSE(started.started);
  EXPECT_EQ(started.error, ERROR_PATH_NOT_FOUND);  // there is no helper folder
  // Here the folder exists and only the file is missing, so the system gives a different code than
  // in the case before.
  started = hv::os::SpawnProcess(dir.str() + "\\swapkin.exe", {}, dir.str(), true);
  EXPECT_FALSE(started.started);
  EXPECT_EQ(started.error, ERROR_FILE_NOT_FOUND);
}

// A hidden helper gets its null-device standard handles and nothing else: an inheritable
// handle the launcher holds meanwhile (another thread's file, a socket) stays with it.
TEST(WinProcess, HiddenProcessesInheritNoHandleOfTheLauncher) {
  TempDir dir;
  const fs::path record = dir.path() / "record.txt";
  ScopedEnv env("HV_RECORD_FILE", record.string().c_str());
  // The TRUE makes the marker handle inheritable; without it the test would pass even if children
  // received every inheritable handle.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE marker = CreateFileA((dir.path() / "marker.txt").string().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                              &inheritable, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(marker, INVALID_HANDLE_VALUE);
  // An inherited handle keeps its numeric value in the child, so the number is enough for the
  // recorder to report whether that handle is open there.
  ScopedEnv handle("HV_RECORD_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(marker)).c_str());
  // Covers both ways of starting a hidden process. The first waits for the exit; the second
  // returns at once, so it has to wait for the record to appear.
  const std::function<bool()> starts[] = {
      [&] { return hv::os::RunHiddenAndWait(Recorder(), {"x"}, dir.str()) == 0; },
      [&] { return hv::os::SpawnProcess(Recorder(), {"x"}, dir.str(), true).started && WaitForFile(record); },
  };
  for (const auto& start : starts) {
    // Without this, WaitForFile in the second round would be satisfied by the record of the first.
    fs::remove(record);
    ASSERT_TRUE(start());
    EXPECT_EQ(ReadRecord(record)["handle"], "closed");
  }
  // The marker stays open until both children have reported; closed earlier, it would read as
  // "closed" for the wrong reason.
  CloseHandle(marker);
}

TEST(WinProcess, ArgumentsArriveUnchanged) {
  TempDir dir;
  fs::path record = dir.path() / "record.txt";
  ScopedEnv env("HV_RECORD_FILE", record.string().c_str());
  fs::path helper = dir.path() / "launcher dir" / "helper" / "swapkin.exe";
  fs::create_directories(helper.parent_path());
  fs::copy_file(hv::os::ToFsPath(Recorder()), helper);
  // These arguments need care in a Windows command line: spaces, quotes, an empty string, a
  // trailing backslash and a backslash before a quote. For the last, the usual rules double the
  // backslash and then escape the quote, so back\"q travels as back\\\"q. The program path has a
  // space as well.
  const std::vector<std::string> args = {"C:\\old dir\\halvorn.exe", "say \"hi\"", "", "trail\\", "back\\\"q", "1234"};
  ASSERT_TRUE(hv::os::SpawnProcess(helper.string(), args, (dir.path() / "launcher dir").string(), true).started);
  ASSERT_TRUE(WaitForFile(record));
  auto rec = ReadRecord(record);
  // The program name counts too, so six arguments give an argc of 7. This also guards the empty
  // argument, since a key missing from the record would read as an empty string and match it.
  EXPECT_EQ(rec["argc"], std::to_string(args.size() + 1));
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(rec["arg" + std::to_string(i + 1)], args[i]) << i;
  EXPECT_EQ(rec["cwd"], (dir.path() / "launcher dir").string());
}

TEST(WinProcess, GameLaunchNormalisesAndChecksTheTarget) {
  TempDir dir;
  fs::path record = dir.path() / "record.txt";
  ScopedEnv env("HV_RECORD_FILE", record.string().c_str());
  fs::path install = dir.path() / "My Games" / "classic";
  fs::path game = install / "bin dir" / "game.exe";
  fs::create_directories(game.parent_path());
  fs::copy_file(hv::os::ToFsPath(Recorder()), game);

  // "system/.." cancels out although no such folder exists, and the mixed and doubled slashes
  // become single backslashes. The recorder then sees the clean path, and its working directory is
  // the folder of the executable, not the install folder.
  ASSERT_TRUE(hv::LaunchExecutable(install.string() + "/system/../bin dir//game.exe", install.string()));
  ASSERT_TRUE(WaitForFile(record));
  auto rec = ReadRecord(record);
  EXPECT_EQ(rec["argc"], "1");
  EXPECT_EQ(rec["arg0"], game.string());
  EXPECT_EQ(rec["cwd"], game.parent_path().string());

  // This path begins with the install folder as text but leaves it once dot-dot is resolved. The
  // target does not exist either, yet the log below must name the outside location as the reason.
  EXPECT_FALSE(hv::LaunchExecutable(install.string() + "\\..\\other\\game.exe", install.string()));
  EXPECT_FALSE(hv::LaunchExecutable(install.string() + "\\bin dir\\missing.exe", install.string()));
  std::string log = ReadText(dir.path() / "launcher.log");
  EXPECT_NE(log.find("[INFO] launch requested path=" + game.string() + " workingDir=" + game.parent_path().string()),
            std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] launch succeeded via CreateProcess path=" + game.string() + " pid="), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] launch target outside install folder: " + (dir.path() / "My Games" / "other" / "game.exe").string()),
            std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] launch target does not exist: " + (install / "bin dir" / "missing.exe").string()),
            std::string::npos) << log;
}

TEST(WinInstance, SecondInstanceSeesTheNamedMutex) {
  TempDir dir;
  hv::SingleInstance first;
  ASSERT_EQ(first.Acquire(), hv::SingleInstance::Outcome::Owned);
  // A second process: the mutex exists, no launcher window to bring forward, exit 0.
  EXPECT_EQ(hv::os::RunHiddenAndWait(g_selfPath, {"--probe-instance"}, dir.str()), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "launcher.log"));
  first.Release();
  // The first instance's process is still running, so exit code 3, meaning the probe became the
  // owner, shows that Release itself gives up the mutex.
  EXPECT_EQ(hv::os::RunHiddenAndWait(g_selfPath, {"--probe-instance"}, dir.str()), 3);
}

TEST(WinFiles, ReplaceIsAtomicAndErrorsMapToKinds) {
  TempDir dir;
  WriteText(dir.path() / "target.bin", "old");
  WriteText(dir.path() / "target.bin.tmp", "new");
  std::error_code ec;
  ASSERT_TRUE(hv::os::ReplaceFile("target.bin.tmp", "target.bin", ec)) << ec.value();
  EXPECT_EQ(ReadText(dir.path() / "target.bin"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "target.bin.tmp"));

  // Read-only attribute round trip (Wine lets a replace through a read-only target, so
  // the refusal itself is left to a real Windows machine).
  ASSERT_TRUE(hv::os::SetReadOnly("target.bin"));
  EXPECT_EQ(hv::os::IsReadOnly("target.bin"), std::optional<bool>(true));
  ASSERT_TRUE(hv::os::ClearReadOnly("target.bin"));
  EXPECT_EQ(hv::os::IsReadOnly("target.bin"), std::optional<bool>(false));
  // A missing file gives an empty optional, which keeps it apart from a file that is merely not
  // read-only.
  EXPECT_FALSE(hv::os::IsReadOnly("missing.bin").has_value());

  // A target another handle holds without sharing: refused (Windows and Wine answer access
  // denied or sharing violation), and the target is intact.
  WriteText(dir.path() / "target.bin.tmp", "newer");
  // A share mode of 0 refuses every other open of the file, including the one a replace needs.
  HANDLE held = CreateFileA("target.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(hv::os::ReplaceFile("target.bin.tmp", "target.bin", ec));
  // Closed before the content check, since ReadText could not open the file while this handle
  // holds it.
  CloseHandle(held);
  EXPECT_TRUE(ec.value() == ERROR_ACCESS_DENIED || ec.value() == ERROR_SHARING_VIOLATION) << ec.value();
  EXPECT_EQ(ReadText(dir.path() / "target.bin"), "new");

  // A missing source reports the system's error code.
  EXPECT_FALSE(hv::os::ReplaceFile("nothing.tmp", "target.bin", ec));
  EXPECT_EQ(ec.value(), ERROR_FILE_NOT_FOUND);
  // The value is a Win32 code, so it means what the comparison above says only in the system
  // category.
  EXPECT_EQ(ec.category(), std::system_category());
}

TEST(WinFiles, ErrorCodeTable) {
  using K = hv::os::DiskErrorKind;
  const std::pair<int, K> cases[] = {
      {5, K::NotWritable}, {19, K::NotWritable}, {82, K::NotWritable}, {32, K::Locked},   {33, K::Locked},
      {1224, K::Locked},   {39, K::DiskFull},    {112, K::DiskFull},   {2, K::Other},     {0, K::Other},
  };
  // Code 0, no error at all, falls under Other like any code without a kind of its own. Code 5
  // counts as NotWritable here and also as a sign that elevation is required.
  for (auto [code, kind] : cases) EXPECT_EQ(hv::os::ClassifyDiskError(code), kind) << code;
  EXPECT_TRUE(hv::os::IsElevationRequiredError(740));
  EXPECT_TRUE(hv::os::IsElevationRequiredError(5));
  EXPECT_FALSE(hv::os::IsElevationRequiredError(2));
}

TEST(WinFiles, NotFoundErrorsAndFileFacts) {
  TempDir dir;
  std::error_code ec;
  (void)fs::status(dir.path() / "missing" / "x.bin", ec);
  EXPECT_TRUE(hv::os::IsNotFoundError(ec)) << ec.value() << " " << ec.message();
  EXPECT_TRUE(hv::os::IsNotFoundError(std::error_code(ERROR_BAD_NETPATH, std::system_category())));
  // Access denied does not say that the file is absent, so it must not pass for not found.
  EXPECT_FALSE(hv::os::IsNotFoundError(std::error_code(ERROR_ACCESS_DENIED, std::system_category())));

  WriteText(dir.path() / "f.bin", "x");
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // A FILETIME counts 100 ns ticks in two 32-bit halves. The tolerance below, 600 times 10,000,000
  // ticks, is ten minutes; a result in another unit or from another epoch would fall far outside
  // it.
  std::int64_t nowTicks = (std::int64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  auto written = hv::os::LastWriteTime("f.bin");
  ASSERT_TRUE(written.has_value());
  EXPECT_LT(std::llabs(*written - nowTicks), 600LL * 10000000LL);
  EXPECT_FALSE(hv::os::LastWriteTime("missing.bin").has_value());
  EXPECT_GT(hv::os::FreeDiskSpace(dir.str()), 0u);
  // A folder that does not exist reports 0 bytes free.
  EXPECT_EQ(hv::os::FreeDiskSpace(dir.str() + "\\missing"), 0u);
}

// The log's stream: text mode (CR LF), appends or starts empty, readable by others while it
// is open, and a handle no started program can inherit.
TEST(WinFiles, AppendTextStreamWritesCrLfAndIsNotInheritable) {
  TempDir dir;
  const fs::path file = dir.path() / L"log \u00e9.txt";
  WriteText(file, "old\r\n");
  std::FILE* stream = hv::os::OpenAppendTextStream(file, false);
  ASSERT_NE(stream, nullptr);
  std::fputs("appended\n", stream);
  std::fflush(stream);
  // The stream is still open, so this read also proves that others may read it. The flush before
  // it is needed because the text would otherwise still sit in the buffer.
  EXPECT_EQ(ReadText(file), "old\r\nappended\r\n");
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  std::fclose(stream);

  stream = hv::os::OpenAppendTextStream(file, true);
  ASSERT_NE(stream, nullptr);
  std::fputs("new run\n", stream);
  std::fflush(stream);
  // With true as the second argument the earlier lines are gone, where false kept them.
  EXPECT_EQ(ReadText(file), "new run\r\n");
  std::fclose(stream);
  // The missing folder is not created; the caller gets a null stream.
  EXPECT_EQ(hv::os::OpenAppendTextStream(dir.path() / "missing" / "log.txt", false), nullptr);
}

// A call is never lost: one given before the wait is waiting for it, several count as one,
// and one from another thread ends a long wait at once.
TEST(WinSystem, WakeupCallsBeforeAndDuringTheWait) {
  hv::os::Wakeup wake;
  // A zero timeout only asks whether a call is pending. The two calls that follow satisfy one
  // wait, which uses them up, so the next one times out again.
  EXPECT_FALSE(wake.Wait(std::chrono::milliseconds(0)));
  wake.Raise();
  wake.Raise();
  EXPECT_TRUE(wake.Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(wake.Wait(std::chrono::milliseconds(0)));
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Raise();
  });
  // True means that the call ended the wait; running out the 60 seconds would give false.
  EXPECT_TRUE(wake.Wait(std::chrono::seconds(60)));
  other.join();
}

TEST(WinSystem, EnvironmentAndIds) {
  ScopedEnv set("HV_CHECK_VAR", "value with spaces");
  EXPECT_EQ(hv::os::GetEnv("HV_CHECK_VAR"), std::optional<std::string>("value with spaces"));
  EXPECT_FALSE(hv::os::GetEnv("HV_CHECK_UNSET_VAR").has_value());
  // Longer than MAX_PATH, so a fixed buffer of that size in GetEnv would show up here.
  std::string longValue(1000, 'v');
  ScopedEnv big("HV_CHECK_BIG", longValue.c_str());
  EXPECT_EQ(hv::os::GetEnv("HV_CHECK_BIG"), std::optional<std::string>(longValue));
  EXPECT_EQ(hv::EnvironmentPath("HV_CHECK_BIG"), "");  // does not fit 260 characters
  EXPECT_FALSE(hv::os::LocalAppDataDir().empty());
  EXPECT_EQ(hv::os::CurrentProcessId(), GetCurrentProcessId());
  EXPECT_TRUE(hv::os::IsWindows());
}

TEST(WinSystem, PrivateTempFoldersAreNewEachTime) {
  // Starts at -1 so that the 0 expected below proves that the function wrote it.
  int error = -1;
  const std::string a = hv::os::CreatePrivateTempFolder("hv-check-scratch-", error);
  ASSERT_FALSE(a.empty()) << error;
  EXPECT_EQ(error, 0);
  const std::string b = hv::os::CreatePrivateTempFolder("hv-check-scratch-", error);
  EXPECT_NE(a, b);
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  for (const std::string& folder : {a, b}) {
    // GetTempPathA ends its result with a backslash; parent_path drops it, which makes the two
    // sides comparable.
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(base).parent_path()) << folder;
    EXPECT_EQ(fs::path(folder).filename().string().rfind("hv-check-scratch-", 0), 0u) << folder;
    EXPECT_TRUE(fs::is_directory(folder));
    std::error_code ec;
    // These folders lie directly in the temp folder, outside any TempDir, so the test removes them
    // itself. remove deletes only an empty folder, which is all that is expected here.
    fs::remove(folder, ec);
  }
}

// Positioned reads from several threads at once on one stream, past its end too.
TEST(WinSystem, ReadAtReadsWhereAskedFromAnyThread) {
  TempDir dir;
  std::string content(3 << 20, '\0');
  // The multiplication scatters the byte values, so a block read from the wrong offset does not
  // match. A regular pattern could hide such a mistake.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteText(dir.path() / "f.bin", content);
  std::FILE* f = std::fopen((dir.path() / "f.bin").string().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes its own element. A vector of bool would pack the flags into shared bits,
  // and the writes would race.
  std::vector<int> ok(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::string buf(65536, '\0');
      int good = 1;
      // Thread t starts at 4099 * t and steps 393216 bytes, which makes eight reads in the 3 MiB
      // file: thread 1 reads at 4099, 397315 and so on. The blocks of different threads overlap,
      // and a shared file position would mix them up.
      for (std::uint64_t at = t * 4099u; at < content.size(); at += 6 * 65536) {
        int error = 0;
        const std::int64_t got = hv::os::ReadAt(f, at, buf.data(), buf.size(), error);
        const std::size_t want = std::min<std::size_t>(buf.size(), content.size() - at);
        // The content is compared only when the length is right, and one mismatch keeps the flag
        // at 0 for the rest of the loop.
        good &= got == static_cast<std::int64_t>(want) && buf.compare(0, want, content, at, want) == 0;
      }
      ok[t] = good;
    });
  }
  // All threads must be done before the flags are read and the stream is closed.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(ok[t], 1) << t;
  char byte = 0;
  int error = 0;
  // A read that starts exactly at the end returns 0 bytes, not a failure. The loops above never
  // reach the end, since their last block stops short of it.
  EXPECT_EQ(hv::os::ReadAt(f, content.size(), &byte, 1, error), 0);
  std::fclose(f);
}

int main(int argc, char** argv) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  g_selfPath = self;
  // Handled before the test framework starts, so the child runs no tests and its exit code is the
  // probe's answer alone: 0 for already running, 3 for owned, 4 for any other outcome.
  // SecondInstanceSeesTheNamedMutex relies on these numbers.
  if (argc > 1 && std::string(argv[1]) == "--probe-instance") {
    hv::SingleInstance instance;
    switch (instance.Acquire()) {
      case hv::SingleInstance::Outcome::AlreadyRunning:
        instance.AskRunningInstanceToShow();
        return 0;
      case hv::SingleInstance::Outcome::Owned:
        return 3;
      default:
        return 4;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
