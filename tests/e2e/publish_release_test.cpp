// Releases as an operator makes them: halvorn-publish client, verify, language and settings
// encode as processes, the tree served by a real nginx, installs and updates through
// halvorn-cli.
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings_file.h"
#include "e2e/nginx_server.h"
#include "halvorn/build_config.h"
#include "integration/cli_process.h"
#include "integration/self_update_support.h"
#include "integration/update_fixture.h"
#include "support/test_support.h"
#include "update/manifest/chunk_list.h"
#include "update/manifest/manifest.h"
#include "update/manifest/manifest_signature.h"
#include "update/self_update/package_signature.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// PublishOnTerminal changes directory before it hands this path to execv, which does no PATH
// lookup, so the launcher directory macro has to be an absolute path.
const std::string kPublish = std::string(HALVORN_LAUNCHER_DIR) + "/halvorn-publish";

// Every regular file below `root`, path -> content.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Keys are relative to `root` with forward slashes, so the maps of two trees in different
    // places compare with ==. Because the comparison covers the whole map, a missing, additional
    // or altered file on either side makes it fail.
    if (it->is_regular_file()) out[it->path().lexically_relative(root).generic_string()] = ReadFile(it->path());
  }
  return out;
}

// Returns a copy of the first entry whose path is spelt exactly like `path`, or JSON null when
// there is none. Indexing that null result with ["action"] yields null again, so a comparison with
// "delete" fails cleanly, whereas value() on it throws. A second entry for the same path stays
// unseen; a test that cares has to count.
json Entry(const json& manifest, const std::string& path) {
  for (const json& e : manifest["files"]) {
    if (e["path"] == path) return e;
  }
  return nullptr;
}

// Shared ground for the publishing tests: a small source folder, a work folder and an nginx whose
// root is the default output. Tests publish with PublishClient, change `src`, publish again to the
// same output and look at the manifest, the stored files or the requests nginx logged. Those that
// go through the launcher call UseNginx first.
class PublishRelease : public ::testing::Test {
 protected:
  // Five files chosen around --compress-min 1000: three tiny ones stay below it, world.pak is
  // random and does not shrink, and text.dat is one repeated letter and gets a compressed form.
  // The sizes are 22, 40000, 50000, 19 and 9 bytes, 90050 together; the verify and progress tests
  // rely on that sum.
  PublishRelease() {
    WriteFile(src / "bin/game.sh", "#!/bin/sh\necho played\n");
    WriteFile(src / "data/world.pak", RandomBytes(40000, 1));
    WriteFile(src / "data/text.dat", std::string(50000, 't'));
    WriteFile(src / "data/old.txt", "leaves in version 2");
    WriteFile(src / "cfg/user.ini", "volume=5\n");
  }

  ProcessResult Publish(const std::vector<std::string>& args, const std::string& input = "") {
    return RunProgram(dir.path(), dir.path(), kPublish, args, {}, input);
  }

  // Options from `extra` go in before the two positional arguments, source and output. An empty
  // `out` means the folder nginx serves. cfg/user.ini is passed as --skip-if-exists, which marks
  // it as the player's own file in the update test. Publishing repeatedly to one output makes each
  // release build on the one before it.
  ProcessResult PublishClient(const std::string& version, std::vector<std::string> extra = {},
                              const fs::path& out = "") {
    std::vector<std::string> args{"client", "--id", "classic", "--version", version, "--run-path", "bin/game.sh",
                                  "--compress-min", "1000", "--skip-if-exists", "cfg/user.ini"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(src.string());
    args.push_back((out.empty() ? nginx.Root() : out).string());
    return Publish(args);
  }

  // Uses the same default output as PublishClient, so both must be given the same `out`. A
  // manifest that is missing or is not JSON makes parse throw, which fails the test.
  json Manifest(const fs::path& out = "") const {
    return json::parse(ReadFile((out.empty() ? nginx.Root() : out) / "classic/manifest.json"));
  }

  // The URIs nginx answered since `from` bytes of its access log.
  std::set<std::string> FetchedSince(std::size_t from) const {
    std::ifstream in(dir.path() / "nginx/access.log");
    // `from` has to be a line boundary, as AccessLogSize gives it between requests. If the log
    // cannot be opened the stream is in a failed state and the result is an empty set.
    in.seekg(static_cast<std::streamoff>(from));
    // The status and size columns are read just to reach the URI, so a request that failed counts
    // as well. A set drops repeats: it tells what was asked for, not how often.
    std::set<std::string> uris;
    int status = 0;
    long long bytes = 0;
    std::string uri;
    while (in >> status >> bytes >> uri) uris.insert(uri);
    return uris;
  }
  std::size_t AccessLogSize() const {
    std::error_code ec;
    const auto n = fs::file_size(dir.path() / "nginx/access.log", ec);
    // With no log yet the mark is 0, and a later FetchedSince reads the log from its start.
    return ec ? 0 : static_cast<std::size_t>(n);
  }

  // Must run before the first RunCli of a test, since it writes the settings that point the
  // launcher at this nginx. It returns void because ASSERT_TRUE leaves the function with a plain
  // return; a failure here is recorded but does not by itself stop the calling test.
  void UseNginx() {
    ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx/error.log");
    WriteFile("settings.bin", EncodeSettingsPayload(json{{"patch_url", nginx.BaseUrl()}}.dump(), kBuildSettingsKey));
  }

  // Declaration order matters: `src` and `nginx` are initialised from dir.path(), so `dir` has to
  // come first. Destruction runs the other way round, so the server object goes before the folder
  // it works in.
  ScopedWorkDir dir;
  fs::path src = dir.path() / "src";
  Nginx nginx{dir.path() / "nginx"};
};

TEST_F(PublishRelease, UpdateFetchesOnlyChangedAndAddedFilesAndRemovesWhatLeft) {
  UseNginx();
  ProcessResult r = PublishClient("v1");
  ASSERT_EQ(r.rc, 0) << r.err;
  CliResult cli = RunCli({"install", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  const fs::path installed = dir.path() / "Classic";
  // Whole-tree equality also proves that the install leaves no temporary or compressed files
  // behind in the client folder.
  EXPECT_EQ(FilesBelow(installed), FilesBelow(src));
  WriteFile(installed / "cfg/user.ini", "volume=9\n");  // the player's own setting

  // Version 2: one file changed, one added, one removed, and the player file no longer shipped.
  WriteFile(src / "data/text.dat", std::string(50000, 'u'));
  WriteFile(src / "data/new.bin", RandomBytes(3000, 2));
  fs::remove(src / "data/old.txt");
  fs::remove(src / "cfg/user.ini");
  r = PublishClient("v2");
  ASSERT_EQ(r.rc, 0) << r.err;
  // The counts follow from the edits: game.sh and world.pak are untouched (2 reused), text.dat and
  // new.bin have to be read (2 read), and of these only text.dat shrinks (1 compressed), since
  // new.bin is random. old.txt is the one deletion; the vanished user.ini is not counted, because
  // it is a --skip-if-exists file.
  EXPECT_NE(r.out.find("classic v2: 2 reused, 2 read, 1 compressed; 1 added, 1 changed, 1 deleted since v1\n"),
            std::string::npos)
      << r.out;
  const json v2 = Manifest();
  EXPECT_EQ(Entry(v2, "data/old.txt")["action"], "delete");
  EXPECT_TRUE(Entry(v2, "cfg/user.ini").is_null()) << "a file players edit never becomes a delete entry";

  // Taken after the install, so that the requests of the first download do not show up in what the
  // update fetched.
  const std::size_t mark = AccessLogSize();
  cli = RunCli({"update", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  // The expected tree is the new source plus the player's edited file, which the source no longer
  // holds. It must survive with the player's value, neither removed nor reset to volume=5.
  std::map<std::string, std::string> expected = FilesBelow(src);
  expected["cfg/user.ini"] = "volume=9\n";
  EXPECT_EQ(FilesBelow(installed), expected);
  EXPECT_FALSE(fs::exists(installed / "data/old.txt"));
  // An exact set: the manifest, the compressed form of the changed file and the plain new file. A
  // request for world.pak or game.sh would mean that the launcher downloads files it already has.
  EXPECT_EQ(FetchedSince(mark),
            (std::set<std::string>{"/classic/manifest.json", "/classic/files/data/text.dat.gz",
                                   "/classic/files/data/new.bin"}));

  // The delete entry stays in later versions, so installs that skipped version 2 lose the
  // file too, until the path comes back.
  r = PublishClient("v3");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Entry(Manifest(), "data/old.txt")["action"], "delete");
  WriteFile(src / "data/old.txt", "back in version 4");
  r = PublishClient("v4");
  ASSERT_EQ(r.rc, 0) << r.err;
  const json v4 = Manifest();
  // An entry may leave out "action", and that means an update, hence the default. If the entry
  // were missing altogether, value() on null would throw and fail the test.
  EXPECT_EQ(Entry(v4, "data/old.txt").value("action", "update"), "update");
  // Entry stops at the first match, so a leftover delete entry further down would go unnoticed.
  // Counting makes sure the returning path replaced its delete entry instead of being listed
  // beside it.
  std::size_t listed = 0;
  for (const json& e : v4["files"]) listed += e["path"] == "data/old.txt" ? 1 : 0;
  EXPECT_EQ(listed, 1u);
  // This install is still at version 2 and goes straight to version 4, which brings back a file
  // that the earlier update removed.
  cli = RunCli({"update", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(ReadFile(installed / "data/old.txt"), "back in version 4");

  r = Publish({"verify", nginx.Root().string()});
  EXPECT_EQ(r.rc, 0) << r.out;
}

// How often a publish opened each source file (folders aside), traced with strace.
std::map<std::string, int> SourceOpens(const fs::path& trace, const fs::path& src) {
  std::map<std::string, int> opened;
  std::ifstream in(trace);
  // The opening quote and the trailing slash are part of the prefix, so it matches a quoted path
  // argument inside the source folder and not a sibling whose name merely begins the same way.
  const std::string prefix = "\"" + src.string() + "/";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(prefix);
    // A publish may list folders as often as it likes, so opens with O_DIRECTORY are left out.
    // When strace splits a call into an unfinished and a resumed line, the path stands only in the
    // first, and the open still counts once.
    if (at == std::string::npos || line.find("O_DIRECTORY") != std::string::npos) continue;
    // For a source folder /w/src, the line openat(AT_FDCWD, "/w/src/data/old.txt", O_RDONLY) = 3
    // gives the key data/old.txt: the text from the end of the prefix to the closing quote.
    const auto end = line.find('"', at + prefix.size());
    ++opened[line.substr(at + prefix.size(), end - at - prefix.size())];
  }
  return opened;
}

// Drops the counts of SourceOpens, for tests that ask which files were touched and not how often.
std::set<std::string> OpenedSourceFiles(const fs::path& trace, const fs::path& src) {
  std::set<std::string> opened;
  for (const auto& [path, count] : SourceOpens(trace, src)) opened.insert(path);
  return opened;
}

// Each file is read once, whether its form is kept or not, over several read chunks too.
TEST_F(PublishRelease, EachSourceFileIsReadOnce) {
  // A trial run of strace on `true`. Without it, a machine that lacks strace or forbids tracing
  // would fail further down with a misleading exit code from the publish.
  ASSERT_EQ(RunProgram(dir.path(), dir.path(), "strace", {"-o", "/dev/null", "true"}).rc, 0) << "strace is needed";
  WriteFile(src / "big/noise.pak", RandomBytes(3 << 20, 5));  // deflate cannot shrink it
  WriteFile(src / "big/text.dat", std::string(3 << 20, 'z'));
  // Four MiB of which the first half shrinks to almost nothing and the second half not at all. The
  // form comes to roughly half the original size, so it is kept, although the later part of the
  // stream brings no gain.
  WriteFile(src / "big/half.dat", std::string(2 << 20, 'h') + RandomBytes(2 << 20, 6));
  const fs::path out = dir.path() / "out";
  // With -f strace follows threads and child processes too; without it, opens made outside the
  // main thread would be absent from the trace and the counts would be too low.
  const ProcessResult r = RunProgram(
      dir.path(), dir.path(), "strace",
      {"-f", "-e", "trace=open,openat,openat2", "-o", (dir.path() / "trace").string(), kPublish, "client", "--id",
       "classic", "--version", "v1", "--run-path", "bin/game.sh", "--compress-min", "1000", src.string(), out.string()},
      {{"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::map<std::string, int> opens = SourceOpens(dir.path() / "trace", src);
  // The five fixture files and the three big ones. This check keeps the loop below honest: with an
  // empty or unparsed trace it would have nothing to look at and pass.
  EXPECT_EQ(opens.size(), 8u);
  for (const auto& [path, count] : opens) EXPECT_EQ(count, 1) << path;
  // Exactly one form of each file is left in the tree.
  std::set<std::string> forms;
  for (const auto& [path, content] : FilesBelow(out / "classic/files")) forms.insert(path);
  EXPECT_EQ(forms, (std::set<std::string>{"bin/game.sh", "cfg/user.ini", "data/old.txt", "data/text.dat.gz",
                                          "data/world.pak", "big/noise.pak", "big/text.dat.gz", "big/half.dat.gz"}));
  const ProcessResult check = Publish({"verify", out.string()});
  EXPECT_EQ(check.rc, 0) << check.out;
}

// The cases run in order on one source folder and one output, so each publish is measured against
// the release left by the case before it, and a case changes just one thing. Reordering is
// possible, but a case must leave the source publishable for the next.
TEST_F(PublishRelease, UnchangedFilesAreNotOpenedAgain) {
  ASSERT_EQ(RunProgram(dir.path(), dir.path(), "strace", {"-o", "/dev/null", "true"}).rc, 0) << "strace is needed";
  const fs::path out = dir.path() / "out";
  ASSERT_EQ(PublishClient("v1", {}, out).rc, 0);
  const json first = Manifest(out);
  const std::set<std::string> all = {"bin/game.sh", "data/world.pak", "data/text.dat", "data/old.txt",
                                     "cfg/user.ini"};

  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> extra;
    // The exact set of source files the publish may open: one too many means needless reading, one
    // too few means that a change was missed.
    std::set<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, {}, {}},
      {"a new modification time", [&] {
         fs::last_write_time(src / "data/old.txt", fs::last_write_time(src / "data/old.txt") + std::chrono::seconds(5));
       }, {}, {"data/old.txt"}},
      {"same size and time, other bytes (a new file)", [&] {
         // The replacement has the old size of 40000 bytes and gets the old modification time
         // back. What still gives it away is that the rename puts another inode under the name, so
         // size and time alone are not enough to decide on reuse.
         const auto t = fs::last_write_time(src / "data/world.pak");
         WriteFile(src / "data/world.pak.new", RandomBytes(40000, 9));
         fs::rename(src / "data/world.pak.new", src / "data/world.pak");
         fs::last_write_time(src / "data/world.pak", t);
       }, {}, {"data/world.pak"}},
      {"same file, changed in place behind the same time", [&] {
         // Here the inode, the size and the modification time all stay the same. Only the inode's
         // change time moves, and that cannot be set back through last_write_time.
         const auto t = fs::last_write_time(src / "bin/game.sh");
         std::fstream f(src / "bin/game.sh", std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites one byte at offset 2, turning #!/bin/sh into #!Xbin/sh, so the file keeps
         // its 22 bytes.
         f.seekp(2);
         f.put('X');
         // The stream has to be closed before the time is restored; otherwise the buffered byte
         // would be written afterwards and give the file a fresh modification time.
         f.close();
         fs::last_write_time(src / "bin/game.sh", t);
       }, {}, {"bin/game.sh"}},
      {"the previous tree lost a form", [&] { fs::remove(out / "classic/files/data/text.dat.gz"); }, {},
       {"data/text.dat"}},
      {"a damaged state file", [&] { WriteFile(out / ".classic.publish-state.json", "{not json"); }, {}, all},
      {"--rehash", [] {}, {"--rehash"}, all},
  };
  // Each case publishes under a new version, v2 onwards, because a changed tree under a version
  // that is already published is refused.
  int version = 2;
  // A lost form costs only a new read of its own file, and a damaged state file costs a full read
  // of all five, but neither makes the publish fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string v = "v" + std::to_string(version++);
    std::vector<std::string> args{"-f", "-e", "trace=open,openat,openat2", "-o", (dir.path() / "trace").string(),
                                  kPublish, "client", "--id", "classic", "--version", v, "--run-path", "bin/game.sh",
                                  "--compress-min", "1000", "--skip-if-exists", "cfg/user.ini"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(src.string());
    args.push_back(out.string());
    // LeakSanitizer cannot run under ptrace: the traced publish runs without it.
    const ProcessResult r = RunProgram(dir.path(), dir.path(), "strace", args, {{"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(OpenedSourceFiles(dir.path() / "trace", src), c.opened);
    // Reused entries are the ones a full read gives.
    const json now = Manifest(out);
    // Hashing the source afresh shows that a reused entry did not carry over an outdated digest.
    // This matters most in the two cases where the size and the time hide the change.
    for (const std::string& path : all) {
      EXPECT_EQ(Entry(now, path)["sha256"], Sha256Hex(ReadFile(src / path))) << path;
    }
    // Five sources, five stored files: no file is left in both its plain and its compressed form,
    // and the lost form has been made again.
    EXPECT_EQ(FilesBelow(out / "classic/files").size(), all.size());
  }
  const ProcessResult check = Publish({"verify", out.string()});
  EXPECT_EQ(check.rc, 0) << check.out;
}

TEST_F(PublishRelease, AnyNumberOfJobsGivesTheSameTree) {
  for (int i = 0; i < 40; ++i) {
    // The sizes run from 500 to 4400 bytes in steps of 100, across the --compress-min of 1000:
    // files 0 to 4 lie below it, and file 5 is exactly 1000 bytes. With this many small files,
    // workers finish in varying order.
    WriteFile(src / ("many/f" + std::to_string(i) + ".dat"), std::string(500 + 100 * i, static_cast<char>('a' + i % 26)));
  }
  std::map<std::string, std::string> trees;
  for (const char* jobs : {"1", "3", "16"}) {
    const fs::path out = dir.path() / (std::string("out") + jobs);
    const ProcessResult r = PublishClient("v1", {"--jobs", jobs}, out);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress line when stderr is no terminal";
    // The manifest goes in as raw text and not as parsed JSON, so the order of its entries and its
    // formatting must not depend on which job finished first. The stored files follow in the
    // sorted order of the map, each with its path.
    std::string all = ReadFile(out / "classic/manifest.json");
    for (const auto& [path, content] : FilesBelow(out / "classic/files")) all += path + "\n" + content;
    trees[jobs] = all;
  }
  EXPECT_EQ(trees["1"], trees["3"]);
  EXPECT_EQ(trees["1"], trees["16"]);
  // Zero, negative and non-numeric counts are usage errors with exit code 64, distinct from the 2
  // that a refused tree gives.
  for (const char* bad : {"0", "x", "-2"}) {
    EXPECT_EQ(PublishClient("v1", {"--jobs", bad}, dir.path() / "bad").rc, 64) << bad;
  }
}

// Runs halvorn-publish with stderr on a raw pseudo-terminal; returns what the terminal got.
std::string PublishOnTerminal(const fs::path& cwd, const std::vector<std::string>& args, int& rc) {
  int master = -1, slave = -1;
  // On failure `rc` is left as the caller set it. The caller starts it at -1, so its check for 0
  // still fails.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "";
  termios raw{};
  tcgetattr(slave, &raw);
  // Raw mode turns off output processing. Otherwise the terminal would turn each "\n" into "\r\n",
  // and the test could not tell the program's own carriage returns from added ones.
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  std::vector<std::string> argv{kPublish};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers lead into the strings of `argv`, so `argv` must not change from here on. The null
  // pointer pushed after the loop is the end mark that execv requires.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(slave, 2);
    // The summary and anything else on stdout is discarded, so that what the parent reads from the
    // terminal comes from stderr.
    freopen("/dev/null", "w", stdout);
    execv(cargv[0], cargv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which a normal exit would run and flush a second time.
    _exit(127);
  }
  // The parent has to give up its own copy of the slave end; while it is open, the read loop below
  // would not see the end after the child has exited.
  close(slave);
  std::string got;
  char buf[4096];
  // Linux reports EIO on the master once the last slave descriptor is closed, so the loop ends on
  // -1 as well as on 0. Reading comes before waitpid because a child that fills the terminal's
  // buffer would block and never exit.
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no regular exit code can equal.
  rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return got;
}

TEST_F(PublishRelease, ProgressLineIsRedrawnOnATerminal) {
  int rc = -1;
  const std::string shown = PublishOnTerminal(
      dir.path(), {"client", "--id", "classic", "--version", "v1", "--run-path", "bin/game.sh", src.string(), "out"}, rc);
  ASSERT_EQ(rc, 0) << shown;
  // rfind with position 0 can match only at the very start, so this says that the output begins
  // with a carriage return.
  EXPECT_EQ(shown.rfind("\r", 0), 0u) << shown;
  // The fixture's 90050 bytes are about 0.086 MiB, shown as 0.1, and the final redraw has to show
  // all five files done.
  EXPECT_NE(shown.find("\r5/5 files, 0.1/0.1 MiB, "), std::string::npos) << shown;
  // The escape sequence clears from the cursor to the end of the line, so a shorter redraw leaves
  // no remains of a longer one.
  EXPECT_NE(shown.find(" MiB/s\033[K"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\n")) << "the summary starts on a line of its own";
}

TEST_F(PublishRelease, ChangedTreeUnderAPublishedVersionIsRefusedUnlessForced) {
  ASSERT_EQ(PublishClient("v1").rc, 0);
  const std::string published = ReadFile(nginx.Root() / "classic/manifest.json");

  // Unchanged (the times only move): harmless.
  fs::last_write_time(src / "data/old.txt", fs::last_write_time(src / "data/old.txt") + std::chrono::seconds(3));
  ProcessResult r = PublishClient("v1");
  EXPECT_EQ(r.rc, 0) << r.err;

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a changed file", [&] { WriteFile(src / "data/text.dat", std::string(50000, 'x')); }},
      {"an added file", [&] { WriteFile(src / "data/added.txt", "new"); }},
      {"a removed file", [&] { fs::remove(src / "data/world.pak"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "keep");
    // A copy of the source is set aside so that each case starts from the published content again;
    // otherwise the second case would be refused for the first one's change. The copied files get
    // new times, which do not count as a difference.
    fs::copy(src, dir.path() / "keep", fs::copy_options::recursive);
    const std::string before = ReadFile(nginx.Root() / "classic/manifest.json");
    c.change();
    r = PublishClient("v1");
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("refusing: the tree differs from the published version v1"), std::string::npos) << r.err;
    // A refusal must come before anything is written. The manifest keeps its bytes, and the verify
    // that follows would report a replaced file as well as an added one that the manifest does not
    // list.
    EXPECT_EQ(ReadFile(nginx.Root() / "classic/manifest.json"), before);
    EXPECT_EQ(Publish({"verify", nginx.Root().string()}).rc, 0);
    fs::remove_all(src);
    fs::rename(dir.path() / "keep", src);
  }

  WriteFile(src / "data/text.dat", std::string(50000, 'y'));
  // With --force the same version number gets other content: the publish succeeds, but warns on
  // stderr, and the new digest is in the manifest.
  r = PublishClient("v1", {"--force"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING: --force"), std::string::npos) << r.err;
  EXPECT_EQ(Entry(Manifest(), "data/text.dat")["sha256"], Sha256Hex(std::string(50000, 'y')));
  EXPECT_NE(ReadFile(nginx.Root() / "classic/manifest.json"), published);
}

TEST_F(PublishRelease, VerifyFindsEachKindOfProblem) {
  ProcessResult key = Publish({"keygen", "--out", "signing.pem"});
  ASSERT_EQ(key.rc, 0) << key.err;
  // keygen prints the public key as the first line of its output, while the private key goes to
  // the file named by --out.
  const std::string pub = key.out.substr(0, key.out.find('\n'));
  const fs::path good = dir.path() / "good";
  ASSERT_EQ(PublishClient("v1", {"--key", "signing.pem"}, good).rc, 0);
  ProcessResult ok = Publish({"verify", "--key-public", pub, good.string()});
  ASSERT_EQ(ok.rc, 0) << ok.out;
  // The sum is 90050 bytes. text.dat counts with its original 50000 bytes, although the tree holds
  // only its compressed form.
  EXPECT_EQ(ok.out, "verified " + good.string() + ": 1 client(s), 5 files, " +
                        std::to_string(22 + 40000 + 50000 + 19 + 9) + " bytes, all present and intact, signatures verified\n");

  const fs::path t = dir.path() / "case";
  // Rewrites the manifest of the damaged copy without signing it again. The cases that use it
  // therefore verify without a key; with one, the stale signature would be a second problem beside
  // the intended one.
  auto editManifest = [&](const std::function<void(json&)>& edit) {
    json m = json::parse(ReadFile(t / "classic/manifest.json"));
    edit(m);
    WriteFile(t / "classic/manifest.json", m.dump(1));
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string problem;
    // Only the two signature cases set this. The others run without --key-public, and a signature
    // that no longer fits goes unreported there.
    bool withKey = false;
  };
  // Each case damages a fresh copy in one way and names the text verify must print. Some are built
  // to get past the cheaper checks: "LEAVES in version 2" keeps the 19 bytes of the original, so
  // nothing but the digest can tell it apart.
  const std::vector<Case> cases = {
      {"a file missing", [&] { fs::remove(t / "classic/files/bin/game.sh"); }, "classic: files/bin/game.sh: missing"},
      {"a file of another size", [&] { WriteFile(t / "classic/files/data/old.txt", "short"); },
       "files/data/old.txt: 5 bytes, the entry says 19"},
      {"a file with other bytes", [&] { WriteFile(t / "classic/files/data/old.txt", "LEAVES in version 2"); },
       "files/data/old.txt: sha256 "},
      {"a transfer form missing", [&] { fs::remove(t / "classic/files/data/text.dat.gz"); },
       "files/data/text.dat.gz: missing (transfer form of data/text.dat)"},
      {"a form that inflates to other bytes", [&] {
         // The form is a valid stream and its size and digest are corrected in the manifest, so
         // the stored file matches its entry. It also inflates to the right 50000 bytes; only the
         // digest of the inflated content shows that it is the wrong data.
         const std::string form = RawDeflate(std::string(50000, 'z'));
         WriteFile(t / "classic/files/data/text.dat.gz", form);
         editManifest([&](json& m) {
           for (json& e : m["files"]) {
             if (e["path"] == "data/text.dat") e["compressed_size"] = form.size(), e["compressed_sha256"] = Sha256Hex(form);
           }
         });
       }, "files/data/text.dat.gz: inflates to 50000 bytes with sha256 " + Sha256Hex(std::string(50000, 'z'))},
      {"a form that is no DEFLATE stream", [&] {
         // Again the entry is adjusted to the 7 bytes of the file, so the check of the form's size
         // and digest passes and the failure comes from inflating it.
         WriteFile(t / "classic/files/data/text.dat.gz", "garbage");
         editManifest([&](json& m) {
           for (json& e : m["files"]) {
             if (e["path"] == "data/text.dat") e["compressed_size"] = 7, e["compressed_sha256"] = Sha256Hex("garbage");
           }
         });
       }, "files/data/text.dat.gz: not one whole raw-DEFLATE stream"},
      {"an unlisted file", [&] { WriteFile(t / "classic/files/data/stray.bin", "x"); },
       "classic: files/data/stray.bin: not listed in the manifest"},
      {"a climbing name", [&] {
         // Entry numbers count from 0: the published manifest has entries 0 to 4, so the appended
         // one is reported as entry=5. The same holds for the duplicate in the next case.
         editManifest([](json& m) { m["files"].push_back({{"path", "../evil"}, {"size", 1}, {"sha256", "00"}}); });
       }, "manifest.json is refused by the launcher: reason=unsafe_path entry=5 path=../evil"},
      {"names differing only in case", [&] {
         editManifest([](json& m) {
           json e = m["files"][0];
           e["path"] = "BIN/game.sh";
           m["files"].push_back(e);
         });
       }, "reason=duplicate_path entry=5 path=BIN/game.sh first="},
      {"a run path that is no file", [&] { editManifest([](json& m) { m["run_path"] = "bin/other.sh"; }); },
       "reason=bad_run_path run_path=bin/other.sh"},
      {"a manifest changed after signing",
       [&] { WriteFile(t / "classic/manifest.json", ReadFile(t / "classic/manifest.json") + " "); },
       "manifest.json.sig does not verify", true},
      {"no signature", [&] { fs::remove(t / "classic/manifest.json.sig"); }, "manifest.json.sig is missing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t);
    fs::copy(good, t, fs::copy_options::recursive);
    c.damage();
    std::vector<std::string> args{"verify"};
    if (c.withKey) args.insert(args.end(), {"--key-public", pub});
    args.push_back(t.string());
    const ProcessResult r = Publish(args);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
    // The exact line count guards against follow-up reports, for example a refused manifest that
    // also has its files listed as missing.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one problem, one line: " << r.out;
  }
  EXPECT_EQ(Publish({"verify", (dir.path() / "src").string()}).rc, 1) << "a folder without clients";
}

// The publisher's verify and the launcher take and refuse the same manifests: each spelling
// of a path names the one file the tree holds, and two spellings of one file are one file
// listed twice for both.
TEST_F(PublishRelease, VerifyAndTheLauncherAgreeOnWhichManifestsAreUsable) {
  const fs::path good = dir.path() / "good";
  ASSERT_EQ(PublishClient("v1", {}, good).rc, 0);
  const fs::path t = dir.path() / "case";
  auto respell = [](const std::string& from, const std::string& to) {
    // The strings are captured by value because the returned function runs long after the
    // parameters of respell are gone. An entry whose path differs from `from` is left alone.
    return [from, to](json& m) {
      for (json& e : m["files"]) {
        if (e["path"] == from) e["path"] = to;
      }
    };
  };
  auto listAgain = [](const std::string& from, const std::string& as) {
    return [from, as](json& m) {
      // Entry hands back a copy, so the original stays in the list and the second entry has the
      // same size and digest. Only the path is left as a reason for refusal.
      json again = Entry(m, from);
      again["path"] = as;
      m["files"].push_back(again);
    };
  };
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    bool usable;
  };
  // Harmless spellings are usable as long as they name one file once; the same spellings become a
  // refusal when the file is listed a second time. Names are compared without regard to case, and
  // data/aux.txt falls under the names Windows reserves for devices, extension or not.
  const std::vector<Case> cases = {
      {"as published", [](json&) {}, true},
      {"a leading ./", respell("data/old.txt", "./data/old.txt"), true},
      {"a doubled separator", respell("data/old.txt", "data//old.txt"), true},
      {"a ./ segment inside", respell("data/old.txt", "data/./old.txt"), true},
      {"a backslash", respell("data/old.txt", "data\\old.txt"), true},
      {"a run path spelt with ./", [](json& m) { m["run_path"] = "./bin//game.sh"; }, true},
      {"listed again with ./", listAgain("data/old.txt", "./data/old.txt"), false},
      {"listed again with //", listAgain("data/old.txt", "data//old.txt"), false},
      {"listed again with /./", listAgain("data/old.txt", "data/./old.txt"), false},
      {"listed again in other case", listAgain("data/old.txt", "DATA/old.txt"), false},
      {"a climbing path", respell("data/old.txt", "data/../../old.txt"), false},
      {"a reserved device name", listAgain("data/old.txt", "data/aux.txt"), false},
      {"a run path outside", [](json& m) { m["run_path"] = "../bin/game.sh"; }, false},
      {"a size as text", [](json& m) { m["files"][0]["size"] = std::to_string(m["files"][0]["size"].get<int>()); },
       false},
      {"an upper-case digest", [](json& m) {
         std::string sha = m["files"][0]["sha256"];
         std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::toupper(c); });
         m["files"][0]["sha256"] = sha;
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t);
    fs::copy(good, t, fs::copy_options::recursive);
    json m = Manifest(t);
    c.edit(m);
    // One serialised text goes both to the file and to ParseManifest, so the two programs judge
    // identical bytes.
    const std::string text = m.dump(1);
    WriteFile(t / "classic/manifest.json", text);
    ManifestRefusal why;
    const bool launcher = ParseManifest(text, &why).has_value();
    const ProcessResult verify = Publish({"verify", t.string()});
    // Each side is compared with the expected verdict and not merely with the other, so the test
    // also fails if both make the same mistake.
    EXPECT_EQ(launcher, c.usable) << why.reason << why.detail;
    EXPECT_EQ(verify.rc == 0, c.usable) << verify.out;
  }
}

TEST_F(PublishRelease, LanguageFilesGoWhereLaunchersDownloadThem) {
  UseNginx();
  ProcessResult r = Publish({"language", nginx.Root().string()});
  ASSERT_EQ(r.rc, 0) << r.err;
  const fs::path shipped = fs::path(HALVORN_LAUNCHER_DIR) / "languages";
  EXPECT_EQ(FilesBelow(nginx.Root() / "languages"), FilesBelow(shipped));
  EXPECT_TRUE(fs::exists(nginx.Root() / "languages/ko.json"));

  WriteFile(dir.path() / "lang/de.json", R"({"update_available": "Update verfügbar"})");
  r = Publish({"language", "--from", "lang", nginx.Root().string()});
  ASSERT_EQ(r.rc, 0) << r.err;
  // Fetched over HTTP to show that the file lies at the address nginx serves it from. With -f curl
  // exits non-zero on an HTTP error status instead of printing the error page.
  const ProcessResult served = RunProgram(dir.path(), dir.path(), "curl", {"-sf", nginx.BaseUrl() + "/languages/de.json"});
  ASSERT_EQ(served.rc, 0);
  EXPECT_EQ(served.out, ReadFile(dir.path() / "lang/de.json"));

  // A file a launcher could not load is refused and nothing is written.
  WriteFile(dir.path() / "lang/fr.json", R"({"update_available": 3})");
  WriteFile(dir.path() / "lang/de.json", R"({"update_available": "geändert"})");
  r = Publish({"language", "--from", "lang", nginx.Root().string()});
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find("refusing fr.json"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(nginx.Root() / "languages/fr.json"));
  EXPECT_NE(ReadFile(nginx.Root() / "languages/de.json").find("verfügbar"), std::string::npos);
}

// The operator guide's recipes, taken from docs/operator-guide.md as they are written and
// run with bash in an operator's folder: the first code block after `heading`.
std::string GuideBlock(const std::string& heading) {
  const std::string guide = ReadFile(fs::path(HALVORN_SOURCE_DIR) / "docs/operator-guide.md");
  const std::size_t at = guide.find(heading);
  if (at == std::string::npos) return "";
  // The block has to open with a plain fence. After one with a language tag the search would run
  // on to the closing fence and return the wrong text. The 4 added below skips the three backticks
  // and the newline.
  const std::size_t open = guide.find("```\n", at);
  const std::size_t close = guide.find("\n```", open + 4);
  // An empty string stands for a missing heading or fence. The callers look for expected text in
  // the block, so a reworded guide fails the test instead of running an empty script.
  if (open == std::string::npos || close == std::string::npos) return "";
  return guide.substr(open + 4, close - open - 4) + "\n";
}

// The guide's mirror copy, saved as copy-to-mirrors.sh with the operator's own mirror list
// (local folders here). Each rsync of it is followed by a snapshot of every mirror's
// classic folder, so a test can look at what a launcher could have met between the steps.
void SaveMirrorCopy(const fs::path& folder, const std::vector<fs::path>& mirrors) {
  std::string script = GuideBlock("Save this as `copy-to-mirrors.sh`");
  // If the loop is missing, `start` is npos, the search for its end begins past the text and gives
  // npos too, so the one assertion below covers both.
  const std::size_t start = script.find("for dest in ");
  const std::size_t end = script.find("; do", start);
  ASSERT_NE(end, std::string::npos) << script;
  std::string list;
  for (const fs::path& m : mirrors) list += " " + ShellQuote(m.string());
  // Only the list of destinations is exchanged; "; do" and the loop body stay as the guide has
  // them. Each quoted folder in `list` brings its own leading space.
  script.replace(start, end - start, "for dest in" + list);
  WriteFile(folder / "copy-to-mirrors.sh", script);
  fs::permissions(folder / "copy-to-mirrors.sh", fs::perms::owner_exec, fs::perm_options::add);
  // The shim calls the real program by its full path, since plain `rsync` would find the shim
  // again. A failing rsync ends it with the same code and no snapshot. The snapshot number is the
  // count of those already there, starting at 0, and mirrors are told apart by their last path
  // component, which therefore must differ.
  std::string shim = "#!/bin/sh\n/usr/bin/rsync \"$@\" || exit $?\nn=$(ls " + ShellQuote((folder / "snapshots").string()) +
                     " | wc -l)\nfor m in" + list + "; do\n  mkdir -p " + ShellQuote((folder / "snapshots").string()) +
                     "/$n\n  [ -d \"$m/classic\" ] && cp -a \"$m/classic\" " + ShellQuote((folder / "snapshots").string()) +
                     "/$n/$(basename \"$m\")\ndone\nexit 0\n";
  WriteFile(folder / "shim/rsync", shim);
  fs::permissions(folder / "shim/rsync", fs::perms::owner_exec, fs::perm_options::add);
}

// Adds to the publishing fixture a client folder, option archives and a way to run shell recipes.
// A test that copies to mirrors calls SaveMirrorCopy first, and Keygen before any recipe that
// signs, because the recipes expect the script and the key file in the work folder.
class GuideRecipes : public PublishRelease {
 protected:
  GuideRecipes() {
    WriteFile(client / "bin/game.exe", "MZ the game");
    WriteFile(client / "data/world.pak", RandomBytes(80000, 3));
    WriteFile(client / "data/text.dat", std::string(90000, 'w'));
    WriteFile(client / "cfg/user.ini", "volume=5\n");
    fs::create_directories(dir.path() / "option-archives");
    MakeZip(dir.path() / "option-archives/language_english.zip", {{"lang/active.txt", "english"}});
    MakeZip(dir.path() / "option-archives/language_spanish.zip", {{"lang/active.txt", "spanish"}});
    // Many small entries: an archive above the threshold that deflate shrinks, so it has a form.
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 1000; ++i) many.push_back({"cfg/window/part" + std::to_string(i) + ".ini", "borderless=1\n"});
    MakeZip(dir.path() / "option-archives/borderless_on.zip", many);
  }

  // Runs a guide recipe with bash in the operator's folder, the tools on PATH.
  ProcessResult RunRecipe(const std::string& recipe, const std::map<std::string, std::string>& env = {}) {
    WriteFile(dir.path() / "recipe.sh", recipe);
    std::map<std::string, std::string> all = env;
    // The order is essential: the shim folder comes first so that a script's `rsync` takes the
    // snapshots, then the built tools, then the system's own. A PATH given in `env` is
    // overwritten.
    all["PATH"] = (dir.path() / "shim").string() + ":" + HALVORN_LAUNCHER_DIR + ":" + std::getenv("PATH");
    return RunProgram(dir.path(), dir.path(), "bash", {"recipe.sh"}, all);
  }

  std::string Keygen() {
    const ProcessResult key = RunRecipe("halvorn-publish keygen --out manifests.pem\n");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The key is the first line of the output.
    EXPECT_EQ(key.rc, 0) << key.err;
    return key.out.substr(0, key.out.find('\n'));
  }

  fs::path client = dir.path() / "classic-client";
};

// A first release with settings and options, the next one by the guide's plain recipe: the
// launcher keeps its settings and options through the update.
TEST_F(GuideRecipes, ReleaseRecipeKeepsSettingsAndOptions) {
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx/error.log");
  SaveMirrorCopy(dir.path(), {nginx.Root()});
  const std::string publicKey = Keygen();
  const std::string buildBlock = GuideBlock("Build one client's tree from its folder:");
  // The first release has to carry settings and options, or the later checks for carrying them
  // over would have nothing to compare.
  ASSERT_NE(buildBlock.find("--settings --options ./option-archives"), std::string::npos) << buildBlock;
  // Under set -e a failed build or verify stops the script before the copy, so an incomplete tree
  // does not reach the served folder.
  ProcessResult r = RunRecipe("set -e\n" + buildBlock + "halvorn-publish verify ./tree\n./copy-to-mirrors.sh\n");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  const json first = Manifest(dir.path() / "tree");
  ASSERT_TRUE(first.contains("client_settings"));
  ASSERT_EQ(first["options"].size(), 3u);
  ASSERT_TRUE(fs::exists(dir.path() / "tree/classic/files/options/borderless_on.zip.gz"));

  WriteFile("settings.bin", EncodeSettingsPayload(json{{"patch_url", nginx.BaseUrl()}}.dump(), kBuildSettingsKey));
  CliResult cli = RunCli({"install", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  const fs::path installed = dir.path() / "Classic";
  EXPECT_EQ(ReadFile(installed / "lang/active.txt"), "english");

  // The next release, exactly as the guide writes it; launchers now check signatures.
  // Another size too: rsync's quick check compares size and time in seconds, and these
  // releases are made within one.
  WriteFile(client / "data/text.dat", std::string(91000, 'x'));
  const std::string release = GuideBlock("### A release");
  // The guide's regular release must not name the settings again; otherwise the test would show
  // them being supplied anew and not carried over.
  ASSERT_EQ(release.find("--settings"), std::string::npos) << release;
  r = RunRecipe(release, {{"MANIFEST_PUBLIC_KEY", publicKey}});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("classic 2024.06.2: client settings of 2024.06.1 carried over"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("classic 2024.06.2: 3 option archive(s) of 2024.06.1 carried over"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 deleted since 2024.06.1"), std::string::npos) << r.out;
  const json second = Manifest();
  EXPECT_EQ(second["manifest_version"], "2024.06.2");
  // value() with a null default turns a missing member into a failed comparison with the first
  // release, where plain indexing of a const object would not be allowed.
  EXPECT_EQ(second.value("client_settings", json()), first["client_settings"]);
  EXPECT_EQ(second.value("options", json()), first["options"]);
  for (const char* option : {"language_english", "language_spanish", "borderless_on"}) {
    const std::string path = std::string("options/") + option + ".zip";
    EXPECT_EQ(Entry(second, path), Entry(first, path)) << path;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "tree/classic/option-check"));

  // From now on the launcher's settings hold the public key, so the update has to accept the
  // signature that the recipe made with the matching private key.
  WriteFile("settings.bin", EncodeSettingsPayload(
                                json{{"patch_url", nginx.BaseUrl()}, {"manifest_public_key", publicKey}}.dump(),
                                kBuildSettingsKey));
  cli = RunCli({"update", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err << ReadFile("launcher.log");
  EXPECT_EQ(ReadFile(installed / "data/text.dat"), std::string(91000, 'x'));
  for (const char* option : {"language_english", "language_spanish", "borderless_on"}) {
    EXPECT_EQ(ReadFile(installed / "options" / (std::string(option) + ".zip")),
              ReadFile(dir.path() / "option-archives" / (std::string(option) + ".zip")))
        << option;
  }
  // The settings still select archives: a new choice is applied from the kept one.
  json config = json::parse(ReadFile("config.json"));
  // Changes the choice in the launcher's own configuration and applies it without another update,
  // so the Spanish archive has to be one that the update left in place.
  config["clients"]["classic"]["custom_settings"]["language"] = "spanish";
  WriteFile("config.json", config.dump(2));
  cli = RunCli({"apply-settings", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(ReadFile(installed / "lang/active.txt"), "spanish");
}

// While the guide's copy runs, no mirror pairs a signature with another manifest, and none
// offers a manifest whose files, chunk lists or chunks are not there yet.
TEST_F(GuideRecipes, MirrorCopyKeepsEachManifestWithItsSignatureAndFiles) {
  const std::vector<fs::path> mirrors = {dir.path() / "mirror1", dir.path() / "mirror2"};
  SaveMirrorCopy(dir.path(), mirrors);
  const std::string publicKey = Keygen();
  const std::string publish =
      "set -e\nhalvorn-publish client --id classic --version V --run-path bin/game.exe --key manifests.pem "
      "--chunk-min 50000 ./classic-client ./tree\n./copy-to-mirrors.sh\n";
  ProcessResult r = RunRecipe(std::regex_replace(publish, std::regex(" V "), " v1 "));
  ASSERT_EQ(r.rc, 0) << r.err;
  // Only the second copy is examined: that is where new files and an old manifest, or the reverse,
  // could meet on a mirror.
  fs::remove_all(dir.path() / "snapshots");
  WriteFile(client / "data/text.dat", std::string(92000, 'y'));  // another size: see above
  WriteFile(client / "data/added.bin", RandomBytes(5000, 4));
  r = RunRecipe(std::regex_replace(publish, std::regex(" V "), " v2 "));
  ASSERT_EQ(r.rc, 0) << r.err;

  std::size_t seen = 0, chunked = 0;
  for (const auto& step : fs::directory_iterator(dir.path() / "snapshots")) {
    for (const fs::path& m : mirrors) {
      const fs::path tree = step.path() / m.filename();
      // Skipping is no loophole, because the count after the loops requires a manifest in all
      // twelve snapshots.
      if (!fs::exists(tree / "manifest.json")) continue;
      SCOPED_TRACE(tree.string());
      ++seen;
      const std::string text = ReadFile(tree / "manifest.json");
      std::string why;
      EXPECT_TRUE(VerifyManifestSignature(text, ReadFile(tree / "manifest.json.sig"), publicKey, why)) << why << " key " << publicKey;
      // Held by name: a range over a member of the temporary would outlive the temporary.
      const json manifest = json::parse(text);
      for (const json& e : manifest["files"]) {
        // A delete entry names a file that is gone, so there is nothing to look for in the tree.
        if (e.value("action", "update") == "delete") continue;
        // An entry with a compressed digest is stored as its .gz form alone, so that is the file a
        // launcher would ask for.
        const std::string form = "files/" + e["path"].get<std::string>() + (e.contains("compressed_sha256") ? ".gz" : "");
        EXPECT_TRUE(fs::exists(tree / form)) << form;
        if (!e.contains("chunk_list_sha256")) continue;
        ++chunked;
        // Chunk lists are stored under their own digest, so a manifest leads to exactly the list
        // it was made with, even while lists of two versions lie side by side.
        const std::string list = ReadFile(tree / "chunks" / (e["chunk_list_sha256"].get<std::string>() + ".list"));
        std::string why;
        const std::optional<ChunkList> chunks = ParseChunkList(list, why);
        ASSERT_TRUE(chunks) << e["path"] << ": " << why;
        for (const ChunkEntry& c : chunks->chunks) EXPECT_TRUE(fs::exists(tree / ChunkStorePath(c.sha256))) << e["path"];
      }
    }
  }
  EXPECT_EQ(seen, 6u * 2u) << "both mirrors after each of the six rsync runs";
  // At least one cut file per snapshot on average; if chunking were off, the checks on lists and
  // chunks above would be skipped without notice.
  EXPECT_GE(chunked, seen) << "the large files are cut";
  EXPECT_EQ(json::parse(ReadFile(mirrors[1] / "classic/manifest.json"))["manifest_version"], "v2");
  const ProcessResult check = Publish({"verify", "--key-public", publicKey, mirrors[0].string()});
  EXPECT_EQ(check.rc, 0) << check.out;
}

TEST(PublishSettingsEncode, RefusesWhatCannotWork) {
  ScopedWorkDir dir;
  // Base64 of exactly 32 bytes, the length the encoder demands of a public key.
  const std::string key32 = EncodeBase64(std::string(32, 'k'));
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> extra;
    std::string error;  // empty: accepted
  };
  // Each refused document has one mistake, and `error` is the beginning of the message.
  // --allow-unknown lifts the check for unknown names and nothing else, which is why a bad patch
  // URL is still refused with it. In the IPv6 cases the port is what follows the closing bracket;
  // the colons inside belong to the host.
  const std::vector<Case> cases = {
      {"a complete deployment",
       R"({"patch_url": "https://p.example/tree", "patch_mirror_urls": ["http://m.example:8080"],
           "update_public_key": ")" + key32 + R"(", "manifest_public_key": ")" + key32 + R"("})",
       {}, ""},
      {"patch URL without scheme", R"({"patch_url": "p.example/tree"})", {}, "\"patch_url\" is not an http(s) URL"},
      {"patch URL of another scheme", R"({"patch_url": "ftp://p.example"})", {}, "\"patch_url\" is not an http(s) URL"},
      {"patch URL without host", R"({"patch_url": "https:///tree"})", {}, "\"patch_url\" is not an http(s) URL"},
      {"patch URL with a space", R"({"patch_url": "https://p.example/my tree"})", {}, "\"patch_url\" is not"},
      {"mirror without host", R"({"patch_url": "https://p.example", "patch_mirror_urls": ["https://"]})", {},
       "\"patch_mirror_urls\" holds \"https://\""},
      {"mirror that is no string", R"({"patch_url": "https://p.example", "patch_mirror_urls": [5]})", {},
       "\"patch_mirror_urls\" holds 5"},
      {"mirrors that are no list", R"({"patch_url": "https://p.example", "patch_mirror_urls": "https://m.example"})", {},
       "\"patch_mirror_urls\" is not an array"},
      {"misspelt member", R"({"patch_url": "https://p.example", "patch_mirrors": ["https://m.example"]})", {},
       "unknown member \"patch_mirrors\""},
      {"deliberate extra", R"({"patch_url": "https://p.example", "note": "staging"})", {"--allow-unknown"}, ""},
      {"update key of 3 bytes", R"({"patch_url": "https://p.example", "update_public_key": "S2V5"})", {},
       "\"update_public_key\" is not base64 of a 32-byte"},
      {"manifest key that is no base64", R"({"patch_url": "https://p.example", "manifest_public_key": "not base64!"})",
       {}, "\"manifest_public_key\" is not base64"},
      {"manifest key that is no string", R"({"patch_url": "https://p.example", "manifest_public_key": 7})", {},
       "\"manifest_public_key\" is not base64"},
      {"extra allowed, bad URL still refused", R"({"patch_url": "p", "note": 1})", {"--allow-unknown"},
       "\"patch_url\" is not"},

      // Without a primary patch server every player's launcher stops at the first check.
      {"empty document", "{}", {}, "\"patch_url\" is missing or empty"},
      {"empty patch URL", R"({"patch_url": "", "patch_mirror_urls": ["https://m.example"]})", {},
       "\"patch_url\" is missing or empty"},
      {"port out of range", R"({"patch_url": "https://p.example:99999/tree"})", {},
       "\"patch_url\" is an http(s) URL whose port 99999 is not a number from 1 to 65535"},
      {"port zero on a mirror", R"({"patch_url": "https://p.example", "patch_mirror_urls": ["http://m.example:0"]})",
       {}, "\"patch_mirror_urls\" holds \"http://m.example:0\", which is an http(s) URL whose port 0 is not"},
      {"port that is no number", R"({"patch_url": "https://p.example:80a"})", {}, "\"patch_url\" is an http(s) URL whose port 80a is not"},
      {"IPv6 host with a port", R"({"patch_url": "http://[::1]:8080/tree"})", {}, ""},
      {"IPv6 host with a bad port", R"({"patch_url": "http://[::1]:70000"})", {}, "\"patch_url\" is an http(s) URL whose port 70000 is not"},

      // The other links: empty leaves the feature off; a value must be a usable URL.
      {"every link set",
       R"({"patch_url": "https://p.example", "account_url": "https://example.org/acc",
           "account_url_es": "http://es.example.org/acc", "remote_debug_enabled": true,
           "remote_debug_log_url": "https://log.example/up", "telemetry_base_url": "https://t.example",
           "social_urls": {"website": "https://example.org", "discord": "https://discord.example/x", "twitch": ""}})",
       {}, ""},
      {"links left empty", R"({"patch_url": "https://p.example", "account_url": "", "remote_debug_log_url": ""})", {}, ""},
      {"account page without scheme", R"({"patch_url": "https://p.example", "account_url": "example.org/acc"})", {},
       "\"account_url\" is not an http(s) URL with a host: example.org/acc"},
      {"Spanish account page of another scheme", R"({"patch_url": "https://p.example", "account_url_es": "ftp://e.x"})",
       {}, "\"account_url_es\" is not an http(s) URL"},
      {"debug log URL without host", R"({"patch_url": "https://p.example", "remote_debug_log_url": "https:///up"})", {},
       "\"remote_debug_log_url\" is not an http(s) URL"},
      {"telemetry URL with a bad port", R"({"patch_url": "https://p.example", "telemetry_base_url": "https://t:123456"})",
       {}, "\"telemetry_base_url\" is an http(s) URL whose port 123456"},
      {"account page that is no string", R"({"patch_url": "https://p.example", "account_url": 3})", {},
       "\"account_url\" is not a string"},
      {"social link that is no URL", R"({"patch_url": "https://p.example", "social_urls": {"discord": "discord"}})",
       {}, "\"social_urls\" member \"discord\" is not an http(s) URL with a host: discord"},
      {"social link that is no string", R"({"patch_url": "https://p.example", "social_urls": {"youtube": 1}})", {},
       "\"social_urls\" member \"youtube\" is not a string"},
      {"social links that are no object", R"({"patch_url": "https://p.example", "social_urls": ["https://x.example"]})",
       {}, "\"social_urls\" is not an object"},
      {"unknown social link", R"({"patch_url": "https://p.example", "social_urls": {"myspace": "https://m.example"}})",
       {}, "unknown link \"myspace\" in \"social_urls\""},
      {"deliberate extra social link",
       R"({"patch_url": "https://p.example", "social_urls": {"myspace": "https://m.example"}})", {"--allow-unknown"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"settings", "encode"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = RunProgram(dir.path(), dir.path(), kPublish, args, {}, c.input);
    if (c.error.empty()) {
      EXPECT_EQ(r.rc, 0) << r.err;
      // The first word of the output must decode back to the input. Parsing and dumping the input
      // evens out spacing and member order, so the case texts may be laid out freely.
      EXPECT_EQ(DecodeSettingsPayload(FirstToken(r.out), kBuildSettingsKey), json::parse(c.input).dump());
    } else {
      EXPECT_EQ(r.rc, 2);
      // Nothing may appear on stdout after a refusal, so a script that stores the output does not
      // end up with a payload.
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("halvorn-publish: settings encode: " + c.error), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace hv::test
