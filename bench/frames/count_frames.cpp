// Preloaded into the launcher window by the window benchmark: counts the frames it
// presents, without a change to the launcher. Every glfwSwapBuffers writes the running
// count to the file named by HALVORN_BENCH_FRAMES (a frame costs far more than the write).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

struct GLFWwindow;

namespace {

using SwapFn = void (*)(GLFWwindow*);

int CounterFile() {
  static const int fd = [] {
    const char* path = std::getenv("HALVORN_BENCH_FRAMES");
    return path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  }();
  return fd;
}

}  // namespace

extern "C" void glfwSwapBuffers(GLFWwindow* window) {
  static const auto real = reinterpret_cast<SwapFn>(dlsym(RTLD_NEXT, "glfwSwapBuffers"));
  static unsigned long long frames = 0;
  real(window);
  const int fd = CounterFile();
  if (fd < 0) return;
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%-20llu\n", ++frames);
  if (pwrite(fd, text, static_cast<size_t>(n), 0) < 0) return;
}
