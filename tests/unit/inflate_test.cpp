#include "update/transfer/inflate.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/test_support.h"
#include "system/file_helpers.h"

namespace fs = std::filesystem;
using hv::test::LogMessages;
using hv::test::ReadFile;
using hv::test::WriteFile;

namespace {

// The key of the last inflate call of this test.
hv::InflateResult gLastResult;
bool Remember(const hv::InflateResult& result) {
  gLastResult = result;
  return result.ok;
}
const std::string& LastErrorKey() { return gLastResult.errorKey; }


// Compresses with the given window bits: -15 raw DEFLATE, 31 gzip.
std::string Deflate(const std::string& data, int windowBits = -15) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Sample() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += "line " + std::to_string(i) + " of the sample client file\n";
  return s;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class InflateTest : public ::testing::Test {
 protected:
  hv::test::ScopedWorkDir dir;
  std::string target = (dir.path() / "data" / "client.bin").string();
  std::string input = (dir.path() / "client.bin.gz.tmp").string();

  bool Run(const std::string& compressed, std::uint64_t expected) {
    WriteFile(input, compressed);
    return Remember(hv::InflateToFile(input, target, expected));
  }
};

TEST_F(InflateTest, ExactSizeIsPlacedAndLogged) {
  const std::string data = Sample();
  ASSERT_TRUE(Run(Deflate(data), data.size()));
  EXPECT_EQ(ReadFile(target), data);
  EXPECT_FALSE(Exists(target + ".extracttmp"));
  EXPECT_EQ(LastErrorKey(), "");
  EXPECT_NE(LogMessages().find("[INFO] extracted file to " + target + "\n"), std::string::npos);
  EXPECT_EQ(LogMessages().find("mismatch"), std::string::npos);

  // The in-memory form gives the same file.
  const std::string other = Deflate("second content");
  fs::remove(target);
  ASSERT_TRUE(Remember(hv::InflateToFile(std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()),
                                target, 14)));
  EXPECT_EQ(ReadFile(target), "second content");
}

TEST_F(InflateTest, EmptyFileFromEmptyStream) {
  ASSERT_TRUE(Run(Deflate(""), 0));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

// Streams that must not produce a file: the existing target stays as it was and no
// temporary file is left behind.
TEST_F(InflateTest, BadStreamsLeaveTargetUntouched) {
  const std::string data = Sample();
  const std::string raw = Deflate(data);
  std::string damaged = raw;
  damaged[0] = static_cast<char>(0xff);  // block type 3 is reserved
  struct Case {
    const char* name;
    std::string compressed;
    std::uint64_t expected;
    int zlibCode;
    int isalCode;  // the same failures as ISA-L reports them
  } cases[] = {
      {"longer than expected", raw, data.size() - 1, Z_BUF_ERROR, 2},
      {"far longer than expected", raw, 10, Z_BUF_ERROR, 2},
      {"gzip wrapper", Deflate(data, 31), data.size(), Z_DATA_ERROR, -1},
      {"zlib wrapper", Deflate(data, 15), data.size(), Z_DATA_ERROR, -1},
      {"damaged", damaged, data.size(), Z_DATA_ERROR, -1},
      {"truncated", raw.substr(0, raw.size() / 2), data.size(), Z_BUF_ERROR, 1},
      {"empty input", "", 0, Z_BUF_ERROR, 1},
  };
  const std::string backend = hv::InflateBackendName();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, "previous version");
    WriteFile("launcher.log", "");
    EXPECT_FALSE(Run(c.compressed, c.expected));
    EXPECT_EQ(LastErrorKey(), "error_download_failed");
    EXPECT_EQ(ReadFile(target), "previous version");
    EXPECT_FALSE(Exists(target + ".extracttmp"));
    const int code = backend == "isal" ? c.isalCode : c.zlibCode;
    EXPECT_NE(LogMessages().find("[ERROR] decompression failed for " + target + " " + backend + "=" +
                                 std::to_string(code) + "\n"),
              std::string::npos)
        << LogMessages();
  }
}

TEST_F(InflateTest, ShortOutputIsPlacedWithWarning) {
  const std::string data = Sample();
  ASSERT_TRUE(Run(Deflate(data), data.size() + 100));
  EXPECT_EQ(ReadFile(target), data);
  EXPECT_NE(LogMessages().find("[WARN] decompressed size mismatch for " + target + " expected=" +
                               std::to_string(data.size() + 100) + " actual=" + std::to_string(data.size())),
            std::string::npos);
  EXPECT_EQ(LastErrorKey(), "");
}

TEST_F(InflateTest, ReadOnlyTargetAndStaleTempAreReplaced) {
  WriteFile(target, "old");
  WriteFile(target + ".extracttmp", "left over from a crash");
  ASSERT_TRUE(hv::os::SetReadOnly(target));
  ASSERT_TRUE(hv::os::SetReadOnly(target + ".extracttmp"));
  ASSERT_TRUE(Run(Deflate("new content"), 11));
  EXPECT_EQ(ReadFile(target), "new content");
  EXPECT_FALSE(Exists(target + ".extracttmp"));
}

TEST_F(InflateTest, TooLittleFreeSpaceWritesNothing) {
  const std::uint64_t free = hv::GetFreeDiskSpace(dir.str());
  ASSERT_GT(free, 0u);
  // Less than the margin short: the file itself would fit, the margin would not.
  const std::uint64_t expected = free - hv::kExtractionFreeSpaceMargin / 2;
  EXPECT_FALSE(Run(Deflate("tiny"), expected));
  EXPECT_EQ(LastErrorKey(), "error_disk_full");
  EXPECT_FALSE(Exists(target));
  EXPECT_FALSE(Exists(target + ".extracttmp"));
  const std::string log = LogMessages();
  EXPECT_NE(log.find("[ERROR] insufficient disk space for extraction target=" + target + " required=" +
                     std::to_string(expected + hv::kExtractionFreeSpaceMargin) + " available="),
            std::string::npos)
      << log;
}

TEST_F(InflateTest, FolderProblemsGiveFolderKey) {
  // The target's folder cannot be created: a file sits where it should be.
  WriteFile(dir.path() / "data", "a file, not a folder");
  EXPECT_FALSE(Run(Deflate("x"), 1));
  EXPECT_EQ(LastErrorKey(), "error_folder_not_writable");
  EXPECT_NE(LogMessages().find("[ERROR] failed to create extraction directory: " + (dir.path() / "data").string()),
            std::string::npos);

  // The input itself is missing.
  EXPECT_FALSE(Remember(hv::InflateToFile((dir.path() / "missing.gz").string(), target, 1)));
  EXPECT_EQ(LastErrorKey(), "error_download_failed");
}

TEST_F(InflateTest, TempFileInLockedFolderGivesFolderKey) {
  fs::create_directories(dir.path() / "locked");
  WriteFile(input, Deflate("abc"));
  hv::test::GrantToUnprivileged(dir.path());
  // Owned by root, so the other user cannot clear the read-only state either.
  ::chown((dir.path() / "locked").c_str(), 0, 0);
  ::chmod((dir.path() / "locked").c_str(), 0555);
  const std::string lockedTarget = (dir.path() / "locked" / "f.bin").string();
  int rc = hv::test::RunAsUnprivileged([&] {
    if (Remember(hv::InflateToFile(input, lockedTarget, 3))) return 1;
    if (LastErrorKey() != "error_folder_not_writable") return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(Exists(lockedTarget));
  EXPECT_NE(LogMessages().find("[ERROR] failed to open extracted temp output file: " + lockedTarget + ".extracttmp"),
            std::string::npos);
}

TEST_F(InflateTest, FailedReplaceRemovesTempAndKeepsTarget) {
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(fs::path(target) / "inside");
  EXPECT_FALSE(Run(Deflate("abc"), 3));
  EXPECT_EQ(LastErrorKey(), "error_disk_write_failed");
  EXPECT_TRUE(fs::is_directory(fs::path(target) / "inside"));
  EXPECT_FALSE(Exists(target + ".extracttmp"));
  EXPECT_NE(LogMessages().find("[ERROR] failed to replace extracted output file: " + target + " errno="),
            std::string::npos);

  // A sticky shared folder lets another user create the temp file but not replace a file
  // owned by someone else: the permission error maps to the folder key.
  fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  WriteFile(shared / "f.bin", "owned by root");
  WriteFile(input, Deflate("abc"));
  hv::test::GrantToUnprivileged(dir.path());
  ::chown((shared / "f.bin").c_str(), 0, 0);
  ::chmod((shared / "f.bin").c_str(), 0644);
  ::chown(shared.c_str(), 0, 0);
  ::chmod(shared.c_str(), 01777);
  const std::string sharedTarget = (shared / "f.bin").string();
  int rc = hv::test::RunAsUnprivileged([&] {
    if (::geteuid() == 0) return 0;  // only meaningful when the test runs as root
    if (Remember(hv::InflateToFile(input, sharedTarget, 3))) return 1;
    if (LastErrorKey() != "error_folder_not_writable") return 2;
    return fs::exists(sharedTarget + ".extracttmp") ? 3 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(sharedTarget), "owned by root");
}

// A file-size limit makes the temporary file's write fail: a large output fails while
// writing, a small one (still in the stream's buffer) when it is flushed.
TEST_F(InflateTest, WriteAndFlushFailuresRemoveTheTemp) {
  constexpr rlim_t kLimit = 2000;  // leaves room for the log lines
  struct Case {
    const char* name;
    std::size_t size;
    std::string logLine;
  } cases[] = {
      {"write", 1 << 20, "[ERROR] failed while writing extracted temp output file: " + target + ".extracttmp bytesAttempted="},
      {"flush", 3000, "[ERROR] failed while flushing extracted temp output file: " + target + ".extracttmp bytesWritten=3000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, "previous version");
    WriteFile(input, Deflate(std::string(c.size, 'z')));
    WriteFile("launcher.log", "");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{kLimit, kLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      if (Remember(hv::InflateToFile(input, target, c.size))) ::_exit(1);
      ::_exit(LastErrorKey() == "error_disk_write_failed" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(target), "previous version");
    EXPECT_FALSE(Exists(target + ".extracttmp"));
    EXPECT_NE(LogMessages().find(c.logLine), std::string::npos) << LogMessages();
  }
}

// Each call's result carries its own key: nothing of one call's failure leaks into the next.
TEST_F(InflateTest, ErrorKeyBelongsToTheCall) {
  WriteFile(input, "not deflate at all");
  const hv::InflateResult failed = hv::InflateToFile(input, target, 100);
  WriteFile(input, Deflate("ok"));
  const hv::InflateResult succeeded = hv::InflateToFile(input, target, 2);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.errorKey, "error_download_failed");
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(succeeded.errorKey, "");
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes a raw DEFLATE stream of `size` zero bytes to `path` without holding it in memory.
void WriteZeroStream(const std::string& path, std::uint64_t size) {
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> in(1 << 20, 0), out(1 << 16);
  std::uint64_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, flush);
      std::fwrite(out.data(), 1, out.size() - zs.avail_out, f);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  std::fclose(f);
}

TEST_F(InflateTest, LargeStreamUsesBoundedMemory) {
  constexpr std::uint64_t kSize = 768ull << 20;  // 768 MiB of output
  WriteZeroStream(input, kSize);
  const long before = PeakRssKiB();
  ASSERT_TRUE(Remember(hv::InflateToFile(input, target, kSize)));
  const long grownKiB = PeakRssKiB() - before;
  EXPECT_EQ(fs::file_size(target), kSize);
  // Holding the output would need 768 MiB; the streaming buffers are well under 16 MiB.
  EXPECT_LT(grownKiB, 16 * 1024) << "peak resident set grew by " << grownKiB << " KiB";
}

}  // namespace

// The download road inflates a form as its bytes arrive, in whatever pieces the network
// hands over, and restarts it when a transfer starts over: every way of feeding it must
// give the same file and the digest of exactly that file.
TEST(StreamInflater, AnyPiecesAndRestartsGiveTheSameFileAndDigest) {
  hv::test::ScopedWorkDir dir;
  const std::string data = Sample() + Sample();
  const std::string raw = Deflate(data);
  const std::string target = (dir.path() / "data" / "file.bin").string();
  WriteFile((dir.path() / "expected").string(), data);
  const std::string want = hv::ComputeFileSha256((dir.path() / "expected").string());
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, raw.size()}) {
    SCOPED_TRACE(piece);
    hv::StreamInflater inflater(target, data.size());
    // A first pass cut off halfway, then a fresh start, as after a transfer that failed.
    ASSERT_TRUE(inflater.Begin());
    ASSERT_TRUE(inflater.Push(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size() / 2));
    ASSERT_TRUE(inflater.Begin());
    // The stream, then bytes after its end that are not part of the file.
    const std::string body = raw + "trailing bytes";
    for (std::size_t at = 0; at < body.size(); at += piece) {
      const std::size_t n = std::min(piece, body.size() - at);
      ASSERT_TRUE(inflater.Push(reinterpret_cast<const std::uint8_t*>(body.data() + at), n)) << at;
    }
    ASSERT_TRUE(inflater.Finish());
    EXPECT_EQ(inflater.Produced(), data.size());
    EXPECT_EQ(inflater.Digest(), want);
    std::FILE* out = inflater.TakeOutput();
    ASSERT_NE(out, nullptr);
    std::fclose(out);
    EXPECT_EQ(ReadFile(target + ".extracttmp"), data);
    fs::remove(target + ".extracttmp");
  }
}

TEST(StreamInflater, AStreamLongerThanExpectedStopsAtTheLimitAndLeavesNothing) {
  hv::test::ScopedWorkDir dir;
  const std::string data(4 * 1024 * 1024, 'x');
  const std::string raw = Deflate(data);
  const std::string target = (dir.path() / "file.bin").string();
  hv::StreamInflater inflater(target, 1000);
  ASSERT_TRUE(inflater.Begin());
  EXPECT_FALSE(inflater.Push(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  EXPECT_TRUE(inflater.StreamDamaged());
  EXPECT_EQ(inflater.Result().errorKey, "error_download_failed");
  EXPECT_LE(inflater.Produced(), 1000u);
  EXPECT_FALSE(Exists(target + ".extracttmp"));
}
