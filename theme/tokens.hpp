#pragma once
// Colour and size tokens of Ondalume's one light visual identity.
//
// White surfaces in a pale grey frame, blue as the primary colour, green for the temporary code
// and for access granted, amber for waiting and red for ending or refusing. APP_QSS is written
// with these values; widgets that paint in code (rail glyphs, the remote screen's inline looks)
// take their colours from here too, so one place names every colour of the interface.
//
// Colours are "#RRGGBB" text, usable directly in a style sheet or through QColor(…) (see
// theme_color in app_qss.hpp).

#include <string_view>

namespace ondalume::theme {

// Surfaces and lines.
inline constexpr std::string_view BG = "#EEF1F5";           // neutral fill: pills, split view
inline constexpr std::string_view WINDOW = "#FFFFFF";       // windows, pages, cards, inputs
inline constexpr std::string_view RAIL = "#F7F8FA";         // title bar, rail, status bar, tabs
inline constexpr std::string_view LINE = "#E3E7ED";         // hairlines and card borders
inline constexpr std::string_view LINE_STRONG = "#CDD3DC";  // input, list and button borders
inline constexpr std::string_view HOVER = "#F3F5F8";        // hover fill of buttons and lists
inline constexpr std::string_view ROW_HOVER = "#FAFBFC";    // hover fill of recent rows

// Text.
inline constexpr std::string_view INK = "#161D28";          // main text; dark surfaces
inline constexpr std::string_view INK_2 = "#4B5563";        // secondary text, button text
inline constexpr std::string_view INK_3 = "#7A8492";        // muted text, hints, chat time stamps
inline constexpr std::string_view PLACEHOLDER = "#9AA3B0";  // placeholder text of empty fields

// Primary blue.
inline constexpr std::string_view BLUE = "#1F6FE5";
inline constexpr std::string_view BLUE_HOVER = "#185FC9";
inline constexpr std::string_view BLUE_SOFT = "#E9F1FF";
inline constexpr std::string_view BLUE_INK = "#0F3F8F";
inline constexpr std::string_view BLUE_DISABLED = "#9DBEF3";

// Green: the temporary code and access granted.
inline constexpr std::string_view GREEN = "#12A868";
inline constexpr std::string_view GREEN_HOVER = "#0E9059";
inline constexpr std::string_view GREEN_SOFT = "#E3F7EE";
inline constexpr std::string_view GREEN_SOFT_LINE = "#CDEEDD";
inline constexpr std::string_view GREEN_INK = "#0A6B42";

// Red: ending, refusing, errors.
inline constexpr std::string_view RED = "#D64545";
inline constexpr std::string_view RED_SOFT = "#FCEAEA";

// Amber: waiting, offline.
inline constexpr std::string_view AMBER = "#C77A00";
inline constexpr std::string_view AMBER_SOFT = "#FFF3DE";

// Corner radii in pixels.
inline constexpr int RADIUS = 10;    // cards, banners, lists, chat panel
inline constexpr int RADIUS_SM = 7;  // fields, buttons, pop-ups, chat log

// Other names for the same values.
inline constexpr std::string_view PRIMARY = BLUE;
inline constexpr std::string_view MUTED = INK_3;
inline constexpr std::string_view CARD = WINDOW;
inline constexpr std::string_view BORDER = LINE;
inline constexpr std::string_view BLUE_DARK = BLUE_HOVER;
inline constexpr std::string_view BLUE_LIGHT = BLUE_SOFT;
inline constexpr std::string_view GREEN_DARK = GREEN_HOVER;
inline constexpr std::string_view GREEN_LIGHT = GREEN_SOFT;

// Colours that single rules use.
inline constexpr std::string_view SOFT_HOVER = "#EDF0F4";        // rail and tab hover
inline constexpr std::string_view DISABLED_TEXT = "#A8B0BC";     // disabled text
inline constexpr std::string_view SCROLL_HOVER = "#ABB4C0";      // scroll handle hover
inline constexpr std::string_view GREEN_BORDER = "#9ED8BC";      // copied button, owner access
inline constexpr std::string_view GREEN_TINT = "#F3FBF7";        // owner-access button hover
inline constexpr std::string_view DANGER_BORDER = "#E7B4B4";     // danger button border
inline constexpr std::string_view RED_HOVER = "#C03A3A";         // danger hover
inline constexpr std::string_view TOGGLE_ON_LINE = "#B9D2F7";    // toggles that are on, unread chat
inline constexpr std::string_view AMBER_LINE = "#F1D9A8";        // reconnect banner border
inline constexpr std::string_view BANNER_META = "#AEB7C4";       // session banner secondary text
inline constexpr std::string_view INCOMING_META = "#3E8C66";     // incoming banner secondary text
inline constexpr std::string_view DARK_BUTTON = "#2B3442";       // buttons on dark surfaces
inline constexpr std::string_view DARK_BUTTON_LINE = "#3B4656";  // their borders and hover
inline constexpr std::string_view VIEWPORT = "#242929";          // remote viewport fill
inline constexpr std::string_view VIEWPORT_LINE = "#4A5050";     // remote viewport border
inline constexpr std::string_view VIEWPORT_HANDLE = "#5A6060";   // remote viewport scroll handles

// Colours painted in code rather than by the style sheet.
inline constexpr std::string_view RAIL_ICON_OFF = INK_2;       // rail glyphs, button off
inline constexpr std::string_view RAIL_ICON_ON = BLUE_INK;     // rail glyphs, button on
inline constexpr std::string_view SEPARATOR = LINE;            // owner panel rules between rows
inline constexpr std::string_view CHAT_TIME = INK_3;           // chat time stamps
inline constexpr std::string_view SCREEN_TEXT = "#94A3B8";     // remote screen placeholder text
inline constexpr std::string_view IMMERSIVE_FILL = "#1B1F1F";  // remote screen in full screen

}  // namespace ondalume::theme
