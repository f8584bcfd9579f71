// The Windows backend: a Win32 window of class "HalvornLauncherWindow" with a Direct3D 11
// device and swap chain (WARP when the hardware driver fails), ImGui's Win32 and DX11
// backends, textures as shader resource views.
#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>

#include <atomic>
#include <string>
#include <vector>

#include "log/log.h"
#include "ui/backend/backend.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace hv::ui {
namespace {

constexpr const wchar_t* kClassName = L"HalvornLauncherWindow";
constexpr const wchar_t* kTitle = L"Halvorn Launcher";
// No WS_THICKFRAME and no WS_MAXIMIZEBOX, so the user can neither drag the window to another size
// nor maximise it.
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr int kIconResource = 101;

// Takes the pointer by reference so that it is null afterwards; a repeated call, or a call on a
// member that was not created, then does nothing.
template <typename T>
void ReleaseAndClear(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

class Win32Dx11Backend final : public UiBackend {
 public:
  ~Win32Dx11Backend() override { Destroy(); }

  // The window comes first because the swap chain is bound to its handle. If the device fails, the
  // window remains until Destroy.
  bool CreateWindowAndDevice(const BackendHooks& hooks) override {
    hooks_ = hooks;
    return CreateMainWindow() && CreateDevice();
  }

  // Needs the window and the device from CreateWindowAndDevice. Separate flags let
  // ShutdownImGuiBackends undo a platform half whose renderer half failed.
  bool InitImGuiBackends() override {
    if (!ImGui_ImplWin32_Init(hwnd_)) {
      LogLine("[ERROR] ImGui Win32 backend initialization failed");
      return false;
    }
    platformInit_ = true;
    if (!ImGui_ImplDX11_Init(device_, context_)) {
      LogLine("[ERROR] ImGui DX11 backend initialization failed");
      return false;
    }
    rendererInit_ = true;
    return true;
  }

  void ShutdownImGuiBackends() override {
    if (rendererInit_) ImGui_ImplDX11_Shutdown();
    if (platformInit_) ImGui_ImplWin32_Shutdown();
    rendererInit_ = platformInit_ = false;
  }

  // Device objects go before the window the swap chain presents to, and the class is unregistered
  // last because Windows refuses that while a window of it exists. Members are cleared along the
  // way, so the destructor's call after an explicit one finds nothing to release.
  void Destroy() override {
    ReleaseTextures();
    ReleaseDevice();
    // After a normal close WM_DESTROY has already cleared the handle and this yields null.
    // Otherwise the exchange clears it before DestroyWindow, so Wake on another thread no longer
    // picks it up.
    HWND hwnd = hwnd_.exchange(nullptr);
    if (hwnd && IsWindow(hwnd)) DestroyWindow(hwnd);
    if (instance_) UnregisterClassW(kClassName, instance_);
    instance_ = nullptr;
  }

  // Drains the whole queue and does not stop at WM_QUIT. The null window filter is needed for that
  // message, because PostQuitMessage addresses the thread and not a window.
  void PumpEvents() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (msg.message == WM_QUIT) quit_ = true;
    }
  }

  bool QuitSeen() const override { return quit_; }
  void WaitEvents(std::chrono::milliseconds timeout) override {
    // With no handles to wait for, this sleeps until a message of some kind is queued or the
    // timeout ends. It removes nothing from the queue; PumpEvents does that.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(timeout.count()), QS_ALLINPUT);
  }

  std::uint64_t InputEvents() const override { return inputEvents_.load(); }

  // WM_NULL does nothing in the window but ends the wait in WaitEvents. HandleWindowMessage leaves
  // it out of the input count, so a wake-up by itself does not look like input. PostMessageW may
  // be called from any thread, and hwnd_ is atomic for that reason.
  void Wake() override {
    if (HWND hwnd = hwnd_.load()) PostMessageW(hwnd, WM_NULL, 0, 0);
  }

  bool IsMinimised() const override { return hwnd_.load() && IsIconic(hwnd_.load()); }
  bool IsForeground() const override { return hwnd_.load() && GetForegroundWindow() == hwnd_.load(); }
  // The view is missing before the device exists, after a failed CreateRenderTarget and after a
  // resize to a zero side. Present uses it without a test, so callers ask here first.
  bool CanRender() const override { return renderTarget_ != nullptr; }

  void ShowAndFocus() override {
    HWND hwnd = hwnd_.load();
    if (!hwnd) return;
    ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(hwnd);
  }

  void BeginFrame() override {
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
  }

  // Requires CanRender to be true and ImGui::Render to have filled the draw data. The target is
  // bound anew each frame, since a resize replaces the view. The sync interval of 1 waits for the
  // vertical blank.
  void Present(const ImVec4& clear) override {
    const float colour[4] = {clear.x, clear.y, clear.z, clear.w};
    context_->OMSetRenderTargets(1, &renderTarget_, nullptr);
    context_->ClearRenderTargetView(renderTarget_, colour);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    swapChain_->Present(1, 0);
  }

  bool HasDevice() const override { return device_ != nullptr; }

  // Uploads tightly packed RGBA pixels and wraps the texture in a shader resource view, whose
  // pointer serves as the ImGui handle. On failure it returns null and names the failed step in
  // stage, "texture" or "view". The backend owns the view until ReleaseTextures.
  ImTextureID CreateTexture(const unsigned char* rgba, int width, int height, std::string& stage) override {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(width);
    desc.Height = static_cast<UINT>(height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA initial{};
    initial.pSysMem = rgba;
    // Bytes from one row to the next at four bytes a pixel: an image 64 pixels wide has a pitch of
    // 256.
    initial.SysMemPitch = static_cast<UINT>(width) * 4;
    ID3D11Texture2D* texture = nullptr;
    if (FAILED(device_->CreateTexture2D(&desc, &initial, &texture)) || !texture) {
      stage = "texture";
      return nullptr;
    }
    D3D11_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    view.Texture2D.MostDetailedMip = 0;
    view.Texture2D.MipLevels = 1;
    ID3D11ShaderResourceView* srv = nullptr;
    const HRESULT hr = device_->CreateShaderResourceView(texture, &view, &srv);
    // The view holds its own reference to the texture, so ours is dropped whether or not the view
    // was made. Releasing the view later frees both.
    texture->Release();
    if (FAILED(hr) || !srv) {
      stage = "view";
      return nullptr;
    }
    textures_.push_back(srv);
    return reinterpret_cast<ImTextureID>(srv);
  }

  void RebuildFontsTexture() override {
    // The next NewFrame makes the device objects again, the font texture among them.
    if (rendererInit_) ImGui_ImplDX11_InvalidateDeviceObjects();
  }

  // Each pointer handed out by CreateTexture dangles after this, so no draw data that refers to
  // one may be rendered any more.
  void ReleaseTextures() override {
    for (ID3D11ShaderResourceView* t : textures_) t->Release();
    textures_.clear();
  }

  const char* DeviceName() const override { return "D3D11"; }
  const char* NoDeviceReason() const override { return "no_d3d11_device"; }

 private:
  bool CreateMainWindow() {
    instance_ = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_CLASSDC;
    wc.lpfnWndProc = &Win32Dx11Backend::WindowProc;
    wc.hInstance = instance_;
    wc.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(kIconResource));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc)) {
      const DWORD error = GetLastError();
      // A class left registered under this name is used as it is; other errors end the start.
      if (error != ERROR_CLASS_ALREADY_EXISTS) {
        LogLine("[ERROR] failed to register launcher window class error=" + std::to_string(error));
        return false;
      }
    }
    RECT rect{0, 0, kWindowWidth, kWindowHeight};
    // Grows the wanted client area by caption and borders. Left and top become negative, so the
    // outer size is right minus left and bottom minus top, not simply right and bottom.
    AdjustWindowRect(&rect, kStyle, FALSE);
    LogLine("[INFO] creating launcher window with Win32 + DX11");
    // The last argument, this, comes back in WM_NCCREATE, where WindowProc stores it. Messages are
    // already delivered during this call, before hwnd_ is set, so the handlers work with the hwnd
    // they are passed.
    HWND hwnd = CreateWindowExW(0, kClassName, kTitle, kStyle, CW_USEDEFAULT, CW_USEDEFAULT, rect.right - rect.left,
                                rect.bottom - rect.top, nullptr, nullptr, instance_, this);
    if (!hwnd) {
      LogLine("[ERROR] failed to create launcher window error=" + std::to_string(GetLastError()));
      return false;
    }
    hwnd_ = hwnd;
    if (HICON icon = LoadIconW(instance_, MAKEINTRESOURCEW(kIconResource))) {
      SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
      SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    } else {
      LogLine("[WARN] failed to load window icon from launcher resources");
    }
    ShowWindow(hwnd, SW_SHOWDEFAULT);
    UpdateWindow(hwnd);
    LogLine("[INFO] launcher window created with Win32 + DX11");
    return true;
  }

  // Makes device, context and swap chain in one call, writing straight into the members. obtained
  // receives the first level of the list the driver supports, so 11.0 is preferred to 10.0.
  HRESULT CreateDeviceWith(D3D_DRIVER_TYPE driver, D3D_FEATURE_LEVEL& obtained) {
    DXGI_SWAP_CHAIN_DESC sd{};
    sd.BufferCount = 2;
    // Zero width and height make DXGI take the size from the window's client area, so the window
    // must already have its final size.
    sd.BufferDesc.Width = 0;
    sd.BufferDesc.Height = 0;
    sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sd.BufferDesc.RefreshRate.Numerator = 0;
    sd.BufferDesc.RefreshRate.Denominator = 0;
    sd.Flags = 0;
    sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    sd.OutputWindow = hwnd_.load();
    sd.SampleDesc.Count = 1;
    sd.SampleDesc.Quality = 0;
    sd.Windowed = TRUE;
    sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    const D3D_FEATURE_LEVEL levels[2] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
    return D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &sd, &swapChain_,
                                         &device_, &obtained, &context_);
  }

  // Tries the hardware driver, then WARP, the software rasteriser. After a second failure
  // ReleaseDevice clears whatever was made. A missing render target does not fail the start:
  // CanRender stays false until a later resize makes one.
  bool CreateDevice() {
    LogLine("[INFO] creating D3D11 device with hardware driver");
    D3D_FEATURE_LEVEL level{};
    HRESULT hr = CreateDeviceWith(D3D_DRIVER_TYPE_HARDWARE, level);
    if (FAILED(hr)) {
      // The result is logged as a signed decimal: 0x887A0004, for example, appears as -2005270524.
      LogLine("[WARN] hardware D3D11 device creation failed hr=" + std::to_string(static_cast<long>(hr)) +
              ", retrying with WARP");
      hr = CreateDeviceWith(D3D_DRIVER_TYPE_WARP, level);
    }
    if (FAILED(hr) || !swapChain_ || !device_ || !context_) {
      LogLine("[ERROR] failed to create D3D11 device hr=" + std::to_string(static_cast<long>(hr)));
      ReleaseDevice();
      return false;
    }
    // The level is logged as its enum number: 11.0 is 0xb000 and appears as 45056, 10.0 is 0xa000
    // and appears as 40960.
    LogLine("[INFO] D3D11 device created featureLevel=" + std::to_string(static_cast<int>(level)));
    CreateRenderTarget();
    return true;
  }

  // Runs after device creation and after each resize. renderTarget_ must be null on entry, or the
  // old view would leak.
  void CreateRenderTarget() {
    ID3D11Texture2D* backBuffer = nullptr;
    HRESULT hr = swapChain_->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&backBuffer));
    if (FAILED(hr) || !backBuffer) {
      LogLine("[ERROR] failed to get D3D11 back buffer hr=" + std::to_string(static_cast<long>(hr)));
      return;
    }
    hr = device_->CreateRenderTargetView(backBuffer, nullptr, &renderTarget_);
    // GetBuffer added a reference, which has to go: ResizeBuffers fails while references to the
    // back buffer are held outside the swap chain.
    backBuffer->Release();
    if (FAILED(hr)) {
      LogLine("[ERROR] failed to create D3D11 render target view hr=" + std::to_string(static_cast<long>(hr)));
      renderTarget_ = nullptr;
    }
  }

  // The view goes before the swap chain whose buffer it refers to, and the device last. Textures
  // are not included; Destroy releases them beforehand.
  void ReleaseDevice() {
    ReleaseAndClear(renderTarget_);
    ReleaseAndClear(swapChain_);
    ReleaseAndClear(context_);
    ReleaseAndClear(device_);
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // ImGui sees each message first and may claim it; a claimed message does not reach
    // HandleWindowMessage and is not counted there.
    if (ImGui_ImplWin32_WndProcHandler(hwnd, msg, wParam, lParam)) return 1;
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Null for messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO; those take the
    // default handling.
    if (auto* self = reinterpret_cast<Win32Dx11Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      return self->HandleWindowMessage(hwnd, msg, wParam, lParam);
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  LRESULT HandleWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Whatever reaches the window but a wake-up may change what it shows.
    if (msg != WM_NULL) inputEvents_.fetch_add(1);
    switch (msg) {
      case WM_SIZE:
        // Sizes sent while the window is being created arrive before there is a device and need no
        // work. Minimising keeps the old buffers and view.
        if (device_ && wParam != SIZE_MINIMIZED) {
          ReleaseAndClear(renderTarget_);
          // The client size is packed into lParam: 0x02D00500 gives a width of 0x0500 = 1280 and a
          // height of 0x02D0 = 720.
          const UINT width = LOWORD(lParam);
          const UINT height = HIWORD(lParam);
          if (swapChain_ && width != 0 && height != 0) {
            // The view was released above because it refers to the old back buffer. The first 0
            // keeps the buffer count and DXGI_FORMAT_UNKNOWN keeps the format; a new view then has
            // to be made.
            swapChain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
            CreateRenderTarget();
          }
        }
        return 0;
      case WM_CLOSE:
        if (hooks_.onCloseRequested) hooks_.onCloseRequested();
        // Sends WM_DESTROY before it returns, so hwnd_ is already null and the quit message posted
        // when the next line runs.
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY: {
        HWND expected = hwnd;
        // Clears the member only if it still names this window; when Destroy has taken the handle
        // already, nothing changes.
        hwnd_.compare_exchange_strong(expected, nullptr);
        PostQuitMessage(0);
        return 0;
      }
      case WM_SYSCOMMAND:
        // Alt alone would open the system menu and freeze the frame loop.
        if ((wParam & 0xFFF0) == SC_KEYMENU) return 0;
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  BackendHooks hooks_;
  HINSTANCE instance_ = nullptr;
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<std::uint64_t> inputEvents_{0};
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  IDXGISwapChain* swapChain_ = nullptr;
  ID3D11RenderTargetView* renderTarget_ = nullptr;
  // Owns one reference to each view CreateTexture handed out.
  std::vector<ID3D11ShaderResourceView*> textures_;
  bool platformInit_ = false;
  bool rendererInit_ = false;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<UiBackend> MakePlatformBackend() { return std::make_unique<Win32Dx11Backend>(); }

}  // namespace hv::ui
