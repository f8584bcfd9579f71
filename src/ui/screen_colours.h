#pragma once
// The main screen's colours (red, green, blue, alpha).

#include <imgui.h>

namespace hv::ui {

struct ButtonColours {
  ImVec4 normal, hovered, active;
};

inline const ImVec4 kCardAccent{0.08f, 0.25f, 0.53f, 0.88f};
inline const ImVec4 kCardAccentHovered{0.13f, 0.37f, 0.70f, 0.96f};
inline const ImVec4 kCardAccentActive{0.06f, 0.18f, 0.42f, 1.0f};
inline const ImVec4 kCardBackground{0.025f, 0.075f, 0.16f, 0.66f};
inline const ImVec4 kCardBorder{0.31f, 0.62f, 0.96f, 0.48f};
inline const ImVec4 kTitleBadge{0.06f, 0.20f, 0.45f, 0.86f};
inline const ImVec4 kProgressTrack{0.05f, 0.12f, 0.28f, 0.6f};
inline const ImVec4 kErrorText{1.0f, 0.12f, 0.12f, 1.0f};
inline const ImVec4 kAccountLinkHovered{1.0f, 0.22f, 0.22f, 1.0f};
inline const ImVec4 kAccountPanel{0.09f, 0.24f, 0.56f, 0.82f};
inline const ImVec4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};
inline const ImVec4 kClearColour{0.1f, 0.1f, 0.1f, 1.0f};
// 8-bit RGBA (4, 12, 31, 48) over the background picture.
inline constexpr ImU32 kBackgroundOverlay = IM_COL32(4, 12, 31, 48);

inline const ButtonColours kCardAccentButton{kCardAccent, kCardAccentHovered, kCardAccentActive};
inline const ButtonColours kUpdateButton{{0.13f, 0.55f, 0.13f, 0.85f}, {0.18f, 0.65f, 0.18f, 1.0f},
                                             {0.09f, 0.45f, 0.09f, 1.0f}};
inline const ButtonColours kSelectedSwitch{{0.13f, 0.43f, 0.78f, 0.98f}, {0.20f, 0.54f, 0.92f, 1.0f},
                                               {0.08f, 0.30f, 0.60f, 1.0f}};
inline const ButtonColours kIconButton{{0.08f, 0.25f, 0.53f, 0.86f}, {0.13f, 0.37f, 0.70f, 0.96f},
                                           {0.06f, 0.18f, 0.42f, 1.0f}};
// The dimming behind a modal dialog.
inline const ImVec4 kDialogDim{0.0f, 0.02f, 0.08f, 0.16f};
// The background of combo lists and tooltips.
inline const ImVec4 kOpaquePopup{0.035f, 0.08f, 0.17f, 1.0f};

// An action that deletes: never the colour of the harmless choice beside it.
inline const ButtonColours kDangerButton{{0.62f, 0.10f, 0.10f, 0.92f}, {0.78f, 0.16f, 0.16f, 1.0f},
                                         {0.50f, 0.06f, 0.06f, 1.0f}};

}  // namespace hv::ui
