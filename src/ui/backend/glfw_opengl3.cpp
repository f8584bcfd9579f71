// The Linux backend: a GLFW window with an OpenGL 3 context, ImGui's GLFW and OpenGL3
// backends, textures as OpenGL textures.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb_image.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "ui/backend/backend.h"

namespace hv::ui {
namespace {

constexpr const char* kWindowIconPath = "assets/icon.png";

// OnGlfwError writes this for each error GLFW reports; LastError reads it when glfwGetError has
// nothing left to return.
std::atomic<int> gLastGlfwError{0};

extern "C" void OnGlfwError(int code, const char*) { gLastGlfwError.store(code); }

// Every event that can change what the window shows. ImGui's own callbacks, installed
// after these, call them first.
std::atomic<std::uint64_t> gInputEvents{0};
// The count only grows. A caller of InputEvents compares two readings to learn whether anything
// arrived in between, so the amount of the difference carries no meaning.
void CountEvent() { gInputEvents.fetch_add(1); }
extern "C" void OnCursorPos(GLFWwindow*, double, double) { CountEvent(); }
extern "C" void OnMouseButton(GLFWwindow*, int, int, int) { CountEvent(); }
extern "C" void OnScroll(GLFWwindow*, double, double) { CountEvent(); }
extern "C" void OnKey(GLFWwindow*, int, int, int, int) { CountEvent(); }
extern "C" void OnChar(GLFWwindow*, unsigned) { CountEvent(); }
extern "C" void OnFocus(GLFWwindow*, int) { CountEvent(); }
extern "C" void OnCursorEnter(GLFWwindow*, int) { CountEvent(); }
extern "C" void OnRefresh(GLFWwindow*) { CountEvent(); }

class GlfwOpenGl3Backend final : public UiBackend {
 public:
  // The call resolves to this class's Destroy. After an earlier explicit Destroy it finds the
  // window pointer null, the flags false and the texture list empty, so nothing is released twice.
  ~GlfwOpenGl3Backend() override { Destroy(); }

  // Builds up in steps and returns false at the first that fails, without undoing the earlier
  // ones. initialised_ and window_ record how far it came, and Destroy takes down exactly that
  // much.
  bool CreateWindowAndDevice(const BackendHooks& hooks) override {
    hooks_ = hooks;
    // GLFW accepts an error callback before glfwInit, so a failure of glfwInit itself is captured
    // too.
    glfwSetErrorCallback(OnGlfwError);
    LogLine("[INFO] creating launcher window with GLFW + OpenGL3");
    if (!glfwInit()) {
      LogLine("[ERROR] failed to create launcher window error=" + std::to_string(LastError()));
      return false;
    }
    initialised_ = true;
    // Hints affect windows created afterwards, so they precede glfwCreateWindow. The 3.0 minimum
    // matches the "#version 130" shaders InitImGuiBackends asks for: GLSL 1.30 belongs to OpenGL
    // 3.0.
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    LogLine("[INFO] creating OpenGL context");
    window_ = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
    if (!window_) {
      LogLine("[ERROR] failed to create launcher window error=" + std::to_string(LastError()));
      return false;
    }
    {
      // From here on Wake may post events. The flag changes under the mutex because Wake may run
      // on another thread.
      std::lock_guard<std::mutex> lock(wakeMutex_);
      wakeable_ = true;
    }
    // glGetString returns null without a current context, so this has to come first; the null test
    // below then detects a context that cannot be used.
    glfwMakeContextCurrent(window_);
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (!version) {
      LogLine("[ERROR] failed to create OpenGL context error=" + std::to_string(LastError()));
      return false;
    }
    glfwSwapInterval(1);
    // These must be set before InitImGuiBackends runs. ImGui remembers the callbacks it finds and
    // chains to them; set afterwards, these would replace ImGui's and it would get no input.
    glfwSetCursorPosCallback(window_, OnCursorPos);
    glfwSetMouseButtonCallback(window_, OnMouseButton);
    glfwSetScrollCallback(window_, OnScroll);
    glfwSetKeyCallback(window_, OnKey);
    glfwSetCharCallback(window_, OnChar);
    glfwSetWindowFocusCallback(window_, OnFocus);
    glfwSetCursorEnterCallback(window_, OnCursorEnter);
    glfwSetWindowRefreshCallback(window_, OnRefresh);
    SetWindowIcon();
    LogLine(std::string("[INFO] OpenGL context created version=") + version);
    LogLine("[INFO] launcher window created with GLFW + OpenGL3");
    return true;
  }

  // Needs the window and its current context from CreateWindowAndDevice, and an existing ImGui
  // context. Each half sets its own flag, so a renderer failure still lets ShutdownImGuiBackends
  // undo the platform half.
  bool InitImGuiBackends() override {
    if (!ImGui_ImplGlfw_InitForOpenGL(window_, true)) {
      LogLine("[ERROR] ImGui GLFW backend initialization failed");
      return false;
    }
    platformInit_ = true;
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
      LogLine("[ERROR] ImGui OpenGL3 backend initialization failed");
      return false;
    }
    rendererInit_ = true;
    return true;
  }

  // Must run before Destroy, since both ImGui backends still use the window and its context. The
  // renderer goes first, in reverse order of initialization.
  void ShutdownImGuiBackends() override {
    if (rendererInit_) ImGui_ImplOpenGL3_Shutdown();
    if (platformInit_) ImGui_ImplGlfw_Shutdown();
    rendererInit_ = platformInit_ = false;
  }

  // The order matters: textures are deleted while their context exists, wake-ups are switched off
  // before GLFW goes away, then the window is destroyed and GLFW terminated. Taking the mutex also
  // waits for a Wake that is inside glfwPostEmptyEvent.
  void Destroy() override {
    ReleaseTextures();
    {
      std::lock_guard<std::mutex> lock(wakeMutex_);
      wakeable_ = false;
    }
    DestroyWindow();
    if (initialised_) glfwTerminate();
    initialised_ = false;
  }

  // Once Close has set quit_, polling stops, so the close hook runs a single time however often
  // the user asks to close.
  void PumpEvents() override {
    if (!window_ || quit_) return;
    glfwPollEvents();
    if (glfwWindowShouldClose(window_)) Close();
  }

  bool QuitSeen() const override { return quit_; }

  // GLFW takes seconds as a double: 250 ms becomes 0.25. Returns early when an event arrives,
  // including the empty one Wake posts.
  void WaitEvents(std::chrono::milliseconds timeout) override {
    if (window_ && !quit_) glfwWaitEventsTimeout(static_cast<double>(timeout.count()) / 1000.0);
  }

  std::uint64_t InputEvents() const override { return gInputEvents.load(); }

  // glfwPostEmptyEvent may be called from any thread but needs GLFW initialised. Holding the mutex
  // across the call keeps Destroy from terminating GLFW between the test and the post.
  void Wake() override {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (wakeable_) glfwPostEmptyEvent();
  }

  bool IsMinimised() const override { return window_ && glfwGetWindowAttrib(window_, GLFW_ICONIFIED); }
  bool IsForeground() const override { return window_ && glfwGetWindowAttrib(window_, GLFW_FOCUSED); }

  // A framebuffer with a zero side has no pixels to draw into, so the frame can be skipped.
  bool CanRender() const override {
    if (!window_) return false;
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    return w > 0 && h > 0;
  }

  void ShowAndFocus() override {
    if (!window_) return;
    // GLFW expects a window to be visible and not iconified before it is focused, hence restore,
    // show, focus.
    if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
    glfwShowWindow(window_);
    glfwFocusWindow(window_);
  }

  void BeginFrame() override {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
  }

  // Expects ImGui::Render to have run, since that is what fills the draw data. The size is read
  // again each frame in framebuffer pixels, which can differ from window units on scaled displays.
  // With the swap interval of 1, the swap is paced by the display's refresh.
  void Present(const ImVec4& clear) override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);
  }

  bool HasDevice() const override { return window_ != nullptr; }

  ImTextureID CreateTexture(const unsigned char* rgba, int width, int height, std::string& stage) override {
    // OpenGL keeps errors until they are read. Draining old ones first makes the check after the
    // upload speak for this texture alone.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // The default minifying filter needs mipmaps. Just level 0 is uploaded here, so without this
    // line the texture would be incomplete and would not sample its image.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    if (id == 0 || glGetError() != GL_NO_ERROR) {
      if (id != 0) glDeleteTextures(1, &id);
      stage = "texture";
      return nullptr;
    }
    textures_.push_back(id);
    // The handle is the OpenGL texture name widened to pointer size, not an address: name 7
    // becomes the pointer value 7. It must not be dereferenced.
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
  }

  void RebuildFontsTexture() override {
    if (!rendererInit_) return;
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }

  // Deleting needs the window's context, so this comes before DestroyWindow. Handles given out by
  // CreateTexture are invalid afterwards.
  void ReleaseTextures() override {
    if (!textures_.empty() && window_) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
    textures_.clear();
  }

  const char* DeviceName() const override { return "OpenGL"; }
  const char* NoDeviceReason() const override { return "no_opengl_context"; }

 private:
  // glfwGetError clears the code it returns, so a second call for the same failure would yield
  // GLFW_NO_ERROR; the value stored by the callback then stands in.
  static int LastError() {
    const char* text = nullptr;
    const int code = glfwGetError(&text);
    return code != GLFW_NO_ERROR ? code : gLastGlfwError.load();
  }

  void SetWindowIcon() {
    int w = 0, h = 0, n = 0;
    // The 4 makes stb_image deliver RGBA whatever the file holds, the layout GLFWimage requires. A
    // missing or unreadable file costs only the icon and a warning.
    unsigned char* pixels = stbi_load(kWindowIconPath, &w, &h, &n, 4);
    if (!pixels) {
      LogLine("[WARN] failed to load window icon from launcher resources");
      return;
    }
    GLFWimage image{w, h, pixels};
    glfwSetWindowIcon(window_, 1, &image);
    // glfwSetWindowIcon copies the pixels before it returns, so they can be freed here.
    stbi_image_free(pixels);
  }

  // The window disappears at once (the watchdog then guards the rest of the shutdown); it
  // is destroyed after the ImGui backends, which still hold it.
  void Close() {
    if (hooks_.onCloseRequested) hooks_.onCloseRequested();
    glfwHideWindow(window_);
    quit_ = true;
  }

  void DestroyWindow() {
    if (window_) glfwDestroyWindow(window_);
    window_ = nullptr;
  }

  BackendHooks hooks_;
  GLFWwindow* window_ = nullptr;
  bool initialised_ = false;
  bool platformInit_ = false;
  bool rendererInit_ = false;
  // Set by Close and not reset: a backend that has seen its close request stays quit.
  bool quit_ = false;
  std::vector<GLuint> textures_;
  std::mutex wakeMutex_;
  // Guarded by wakeMutex_. True from the creation of the window until Destroy begins.
  bool wakeable_ = false;
};

}  // namespace

std::unique_ptr<UiBackend> MakePlatformBackend() { return std::make_unique<GlfwOpenGl3Backend>(); }

}  // namespace hv::ui
