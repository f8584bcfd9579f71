/*
 * Decodes picture files into RGBA pixels and has the UI backend turn them into textures. The
 * backend pointer is shared by all the functions here and is not owned: it must be set before the
 * first load, and releasing the textures clears it, so later loads fail until it is set again.
 */
#include "ui/textures.h"

#include <cstdio>
#include <memory>

#include <stb_image.h>

#include "log/log.h"
#include "platform/os.h"
#include "ui/backend/backend.h"

namespace hv::ui {
namespace {

UiBackend* gDevice = nullptr;

const char* DefaultNoDeviceReason() { return os::IsWindows() ? "no_d3d11_device" : "no_opengl_context"; }

// Frees the pixels through stb_image on the early returns too.
struct StbiFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

}  // namespace

void SetTextureDevice(UiBackend* backend) { gDevice = backend; }

ImTextureID LoadTexture(const std::string& path, int* width, int* height) {
  LogLine("[INFO] loading texture: " + path);
  if (!gDevice || !gDevice->HasDevice()) {
    LogLine("[ERROR] failed to load texture: " + path + " reason=" +
            (gDevice ? gDevice->NoDeviceReason() : DefaultNoDeviceReason()));
    return nullptr;
  }
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<unsigned char, StbiFree> pixels;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    // The 4 asks for four channels whatever the file holds; `channels` receives the file's own
    // count.
    pixels.reset(stbi_load_from_file(file, &w, &h, &channels, 4));
    std::fclose(file);
  }
  if (!pixels) {
    LogLine("[ERROR] failed to load texture: " + path);
    return nullptr;
  }
  std::string stage;
  ImTextureID texture = gDevice->CreateTexture(pixels.get(), w, h, stage);
  if (!texture) {
    const std::string what = stage == "view" ? " shader resource view for: " : " texture for: ";
    LogLine(std::string("[ERROR] failed to create ") + gDevice->DeviceName() + what + path);
    return nullptr;
  }
  // The caller's sizes are written only on success and keep their old values after a failure.
  if (width) *width = w;
  if (height) *height = h;
  LogLine("[INFO] loaded texture: " + path + " size=" + std::to_string(w) + "x" + std::to_string(h));
  return texture;
}

void ReleaseAllTextures() {
  if (gDevice) gDevice->ReleaseTextures();
  gDevice = nullptr;
}

}  // namespace hv::ui
