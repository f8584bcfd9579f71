#include "support/test_support.h"

#include <fstream>
#include <grp.h>
#include <random>
#include <sstream>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "log/log.h"

namespace hv::test {
namespace fs = std::filesystem;

namespace {

// Whether uid 65534 can pass through every folder on the way to `dir`.
bool OthersCanReach(const fs::path& dir) {
  std::error_code ec;
  const fs::path full = fs::canonical(dir, ec);
  if (ec) return false;
  for (fs::path p = full;; p = p.parent_path()) {
    const fs::perms perms = fs::status(p, ec).permissions();
    if (ec || (perms & fs::perms::others_exec) == fs::perms::none) return false;
    if (p == p.root_path()) return true;
  }
}

}  // namespace

fs::path TestTempRoot() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec && OthersCanReach(temp)) return temp;
  return OthersCanReach("/tmp") ? fs::path("/tmp") : temp;
}

namespace {

// Every test process gets its own runtime and data folders, so that programs it starts
// (halvorn-cli takes the session's single-instance lock in XDG_RUNTIME_DIR; fonts and the
// install id live under XDG_DATA_HOME) never meet those of tests running beside it, nor
// the user's own. Tests that need other values set them themselves.
struct PrivateSessionFolders {
  fs::path root;
  PrivateSessionFolders() {
    std::error_code ec;
    root = TestTempRoot() / ("halvorn-test-session-" + std::to_string(::getpid()));
    fs::create_directories(root / "runtime", ec);
    fs::create_directories(root / "data", ec);
    fs::permissions(root / "runtime", fs::perms::owner_all, ec);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  ~PrivateSessionFolders() {
    // Forked children (RunAsUnprivileged) leave through _exit and never get here.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

// In the same object as ScopedWorkDir, so every test that works with files links it.
static PrivateSessionFolders privateSessionFolders;

ScopedWorkDir::ScopedWorkDir() {
  previous_ = fs::current_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = TestTempRoot() /
                         ("halvorn-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    if (fs::create_directory(candidate)) {
      dir_ = fs::canonical(candidate);
      break;
    }
  }
  if (dir_.empty()) throw std::runtime_error("cannot create a temporary folder");
  // A fresh folder is a fresh run: the log a test started in another folder stays there.
  EndLog();
  fs::current_path(dir_);
}

ScopedWorkDir::~ScopedWorkDir() {
  EndLog();
  std::error_code ec;
  fs::current_path(previous_, ec);
  // Tests may leave read-only items behind; make everything removable first.
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int RunAsUnprivileged(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return 97;
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    }
    int rc = 98;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 96;
}

int RunOnTinyVolume(const fs::path& mountPoint, std::size_t bytes, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return 97;
  if (pid == 0) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(kNoTinyVolume);
    }
    int rc = 98;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 96;
}

fs::path ProgramForUnprivileged(const fs::path& program) {
  const fs::path folder = privateSessionFolders.root / "programs";
  fs::create_directories(folder);
  const fs::path copy = folder / program.filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  const fs::perms readAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(privateSessionFolders.root, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(folder, readAndRun);
  fs::permissions(copy, readAndRun);
  return copy;
}

void GrantToUnprivileged(const fs::path& path) {
  std::error_code ec;
  auto grant = [&](const fs::path& p) {
    if (::geteuid() == 0) {
      if (::chown(p.c_str(), 65534, 65534) != 0) {
        // Not fatal: the permissions below still let the child in.
      }
    }
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                    fs::perm_options::add, ec);
  };
  grant(path);
  if (fs::is_directory(path, ec)) {
    for (auto& entry : fs::recursive_directory_iterator(path, ec)) grant(entry.path());
  }
}

std::string LogMessages() {
  std::istringstream in(ReadFile("launcher.log"));
  std::string line, out;
  while (std::getline(in, line)) {
    // "YYYY-MM-DD HH:MM:SS " is 20 characters.
    out += (line.size() >= 20 ? line.substr(20) : line) + "\n";
  }
  return out;
}

std::string Deflate(const std::string& data, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace hv::test
