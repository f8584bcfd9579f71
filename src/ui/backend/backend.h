#pragma once
// What the launcher needs of a window system and a graphics device, so that the screens
// stay portable ImGui code: one fixed-size window, its events, one device that renders
// ImGui's draw data, and texture upload. glfw_opengl3 (Linux) and win32_dx11 (Windows)
// implement it; the headless tests use a fake.
//
// Everything runs on the UI thread except Wake, which any thread may call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <imgui.h>

namespace hv::ui {

inline constexpr int kWindowWidth = 1000;
inline constexpr int kWindowHeight = 600;
inline constexpr const char* kWindowTitle = "Halvorn Launcher";

struct BackendHooks {
  // The user asked to close the window (caption button, Alt+F4, the window manager). Runs
  // on the UI thread right before the backend destroys the window and the loop ends.
  std::function<void()> onCloseRequested;
};

class UiBackend {
 public:
  virtual ~UiBackend() = default;

  // Creates the window (and shows it) and the device; logs every step. False when the
  // launcher cannot show its window.
  virtual bool CreateWindowAndDevice(const BackendHooks& hooks) = 0;
  // The ImGui platform and renderer backends; the ImGui context exists. Logs a failure.
  virtual bool InitImGuiBackends() = 0;
  virtual void ShutdownImGuiBackends() = 0;
  // Releases the device, destroys the window and whatever the window system keeps. Idempotent.
  virtual void Destroy() = 0;

  // Dispatches every pending event without blocking. A close request runs the hook and
  // destroys the window; QuitSeen is true from then on.
  virtual void PumpEvents() = 0;
  virtual bool QuitSeen() const = 0;
  // Blocks until the next event (or Wake), at most for `timeout`.
  virtual void WaitEvents(std::chrono::milliseconds timeout) = 0;
  // How many events of the window the player can see or cause (input, focus, exposure)
  // were dispatched so far: a change means the next frame may look different.
  virtual std::uint64_t InputEvents() const = 0;
  // Any thread: ends a WaitEvents early. Harmless before the window exists and after it is gone.
  virtual void Wake() = 0;

  virtual bool IsMinimised() const = 0;
  virtual bool IsForeground() const = 0;
  // False while there is nothing to render into (no render target view).
  virtual bool CanRender() const = 0;
  // Restores a minimised window, shows it and brings it forward.
  virtual void ShowAndFocus() = 0;

  // The backends' part of a new frame, before ImGui::NewFrame.
  virtual void BeginFrame() = 0;
  // Clears to `clear`, renders ImGui's draw data and presents (vertical sync).
  virtual void Present(const ImVec4& clear) = 0;

  // ---- textures ----
  // True once the device exists (textures can be made).
  virtual bool HasDevice() const = 0;
  // Uploads 8-bit RGBA pixels (rows of width * 4 bytes). Null on failure, with `stage`
  // naming the step that failed: "texture" or "view".
  virtual ImTextureID CreateTexture(const unsigned char* rgba, int width, int height, std::string& stage) = 0;
  // Uploads the font atlas anew after it was rebuilt (between frames).
  virtual void RebuildFontsTexture() = 0;
  // Releases every texture CreateTexture made.
  virtual void ReleaseTextures() = 0;
  // The device's name in log lines ("D3D11", "OpenGL") and the texture loader's reason
  // for a missing device ("no_d3d11_device", "no_opengl_context").
  virtual const char* DeviceName() const = 0;
  virtual const char* NoDeviceReason() const = 0;
};

// The backend of this system.
std::unique_ptr<UiBackend> MakePlatformBackend();

}  // namespace hv::ui
