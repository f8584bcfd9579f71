// Test program: writes its arguments and working directory to the file named by
// HV_RECORD_FILE (one "key=value" per line), through a temporary file so that a reader
// never sees half of it. With HV_RECORD_FD=<n> it also records whether descriptor n
// reached it ("fd=open" / "fd=closed"; Linux only), and with HV_RECORD_HANDLE=<n> whether
// handle n reached it as a handle of a file ("handle=<file path>" / "handle=closed";
// Windows only). Portable: also built for the Windows check.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
  const char* target = std::getenv("HV_RECORD_FILE");
  if (!target || !*target) return 2;
  std::string tmp = std::string(target) + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    std::error_code ec;
    out << "cwd=" << std::filesystem::current_path(ec).string() << "\n";
    out << "argc=" << argc << "\n";
    for (int i = 0; i < argc; ++i) out << "arg" << i << "=" << argv[i] << "\n";
    if (const char* fd = std::getenv("HV_RECORD_FD"); fd && *fd) {
      bool open = std::filesystem::exists(std::filesystem::path("/proc/self/fd") / fd, ec);
      out << "fd=" << (open ? "open" : "closed") << "\n";
    }
#ifdef _WIN32
    if (const char* h = std::getenv("HV_RECORD_HANDLE"); h && *h) {
      HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(h, nullptr, 10)));
      char path[MAX_PATH] = {};
      const DWORD n = GetFinalPathNameByHandleA(handle, path, MAX_PATH, FILE_NAME_NORMALIZED);
      out << "handle=" << (n > 0 && n < MAX_PATH ? path : "closed") << "\n";
    }
#endif
    if (!out) return 3;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  const char* code = std::getenv("HV_RECORD_EXIT");
  return ec ? 4 : (code ? std::atoi(code) : 0);
}
