#pragma once
// The launcher's pictures: decoded with stb_image and uploaded through the backend once,
// at start-up; released all together at shutdown.

#include <string>

#include <imgui.h>

namespace hv::ui {

class UiBackend;

// Remembers the backend whose device makes the textures (null: none yet).
void SetTextureDevice(UiBackend* backend);

// Loads one picture; null when there is no device or the file cannot be read, decoded or
// uploaded (each logged). Width and height are stored when given.
ImTextureID LoadTexture(const std::string& path, int* width = nullptr, int* height = nullptr);

// Releases every loaded texture and forgets the device.
void ReleaseAllTextures();

}  // namespace hv::ui
