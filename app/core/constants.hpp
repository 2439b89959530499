#pragma once
// Application-wide constants shared by the host service, the controller session, the relay
// client and the interface. Times are std::chrono durations so that they can be added to clock
// readings directly.
//
// Wire-level constants belong to the session protocol: CONTROLLER_CAPS, CHAT_MAX, CLIPBOARD_MAX
// and the tile header in protocol/messages.hpp; the file size and chunk limits, the listing
// limit and the pointer-move interval in protocol/limits.hpp.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ondalume {

inline constexpr std::string_view APP_NAME = "Ondalume";
inline constexpr std::string_view APP_VERSION = "2.2.0";

// TCP port of the session listener and UDP port of LAN discovery.
inline constexpr std::uint16_t TCP_PORT = 45888;
inline constexpr std::uint16_t DISCOVERY_PORT = 45889;
// Service tag carried by every discovery datagram.
inline constexpr std::string_view SERVICE = "ONDALUME_LAN_V1";

// Screen streaming: target frame rate and the values of the "auto" quality preset.
inline constexpr int FPS = 14;
inline constexpr int JPEG_QUALITY = 72;
inline constexpr int MAX_WIDTH = 1920;
inline constexpr int MIN_WIDTH = 1280;
inline constexpr int MIN_QUALITY = 40;
// An unchanged screen is sent again as a key frame after this long without any send.
inline constexpr std::chrono::milliseconds KEEPALIVE_INTERVAL{2000};
// While tiles are being sent, a key frame is forced once this long has passed since the last.
inline constexpr std::chrono::milliseconds TILE_KEYFRAME_INTERVAL{8000};
// A changed rectangle covering more than this share of the frame goes out as a key frame.
inline constexpr double TILE_MAX_AREA = 0.6;
// Shortest interval between two "cursor" messages.
inline constexpr std::chrono::milliseconds CURSOR_INTERVAL{50};

// One streaming quality preset. `max_width` 0 means: never scale and never adapt. `quality` and
// `max_width` are the starting (and highest) values, `min_quality` and `min_width` the floors
// of the adaptation.
struct QualityPreset {
    std::string_view key;
    std::string_view label;  // how the controller offers it
    int max_width;
    int quality;
    int min_width;
    int min_quality;
};

// In the order in which the controller lists them.
inline constexpr std::array<QualityPreset, 3> QUALITY_PRESETS{{
    {"auto", "Automática", MAX_WIDTH, JPEG_QUALITY, MIN_WIDTH, MIN_QUALITY},
    {"alta", "Alta", 2560, 82, 1920, 60},
    {"maxima", "Máxima", 0, 92, 0, 92},
}};

inline constexpr std::string_view DEFAULT_QUALITY_PRESET = "auto";

// A key of a choice list together with its user-facing label.
struct ChoiceLabel {
    std::string_view key;
    std::string_view label;
};

// Quality choices as offered in the session panel, in this order.
inline constexpr std::array<ChoiceLabel, 3> QUALITY_LABELS{{
    {QUALITY_PRESETS[0].key, QUALITY_PRESETS[0].label},
    {QUALITY_PRESETS[1].key, QUALITY_PRESETS[1].label},
    {QUALITY_PRESETS[2].key, QUALITY_PRESETS[2].label},
}};

// Remote-screen view modes, in this order.
inline constexpr std::array<ChoiceLabel, 3> VIEW_LABELS{{
    {"fit", "Ajustar"},
    {"stretch", "Esticar"},
    {"real", "100 %"},
}};

inline constexpr std::string_view DEFAULT_VIEW_MODE = "fit";

// The preset with this key, or nullptr for a name outside the table.
constexpr const QualityPreset* find_quality_preset(std::string_view key) {
    for (const auto& preset : QUALITY_PRESETS) {
        if (preset.key == key) {
            return &preset;
        }
    }
    return nullptr;
}

// The label of `key` in a choice list, or an empty view when the key is not listed.
template <std::size_t N>
constexpr std::string_view choice_label(const std::array<ChoiceLabel, N>& choices,
                                        std::string_view key) {
    for (const auto& choice : choices) {
        if (choice.key == key) {
            return choice.label;
        }
    }
    return {};
}

template <std::size_t N>
constexpr bool has_choice(const std::array<ChoiceLabel, N>& choices, std::string_view key) {
    for (const auto& choice : choices) {
        if (choice.key == key) {
            return true;
        }
    }
    return false;
}

// A session that lost its connection can be resumed for this long without a new code.
inline constexpr std::chrono::seconds RESUME_WINDOW{90};

// Where the per-user settings store keeps the view choices ("view/mode", "view/quality").
struct SettingsLocation {
    std::string_view organisation;
    std::string_view application;
};
inline constexpr SettingsLocation SETTINGS{"Pedravale", "Ondalume"};

inline constexpr std::string_view DEFAULT_HINT =
    "Rede local disponível agora. O servidor é usado automaticamente quando configurado.";

// The name a technician build shows to peers instead of its host name.
inline constexpr std::string_view TECHNICIAN_CONSOLE_NAME = "Console técnico";

}  // namespace ondalume
