#pragma once
// The application style sheet, the light palette under it, and re-styling after a state change.
//
// Widgets get their look from their object names and from three dynamic properties that the
// sheet reads: `invalid` on line edits, `done` on copy buttons and `unread` on the chat toggle,
// each "true" or "false". Qt does not re-style a widget when only its object name or a dynamic
// property changes, so every change goes through set_style_name / set_style_flag (or is followed
// by restyle) on the GUI thread.
//
// Everything here must be called on the GUI thread.

#include <string_view>

#include <QColor>
#include <QPalette>

#include "theme/tokens.hpp"

class QApplication;
class QWidget;

namespace ondalume::theme {

// The application-wide style sheet, installed once at start-up on top of the "Fusion" style and
// app_palette(), and never changed at run time. It sets sizes and weights only, never a font
// family, so the platform's interface font is used.
extern const std::string_view APP_QSS;

// A token ("#RRGGBB") as a colour.
QColor theme_color(std::string_view token);

// `base` with the light palette's roles set: Window, Base, Button and HighlightedText white,
// WindowText, Text and ButtonText INK, AlternateBase RAIL, ToolTipBase INK, ToolTipText white,
// Highlight BLUE and PlaceholderText #9AA3B0, in every colour group.
QPalette app_palette(const QPalette& base);

// Installs app_palette() on the application (on top of its current palette).
void apply_app_palette(QApplication& app);

// The whole look, in the order start-up needs it: the "Fusion" widget style, the palette, then
// APP_QSS. Call once, before the first window is built.
void install_theme(QApplication& app);

// Re-applies the style sheet to `widget` (unpolish, then polish) and repaints it. Call right after
// changing its object name or one of the state properties. A null widget is ignored.
void restyle(QWidget* widget);

// Sets the object name that selects the widget's look and re-styles it when the name changed.
void set_style_name(QWidget* widget, std::string_view object_name);

// Sets a state property (`invalid`, `done`, `unread`) to the text "true" or "false" and re-styles
// the widget when the value changed.
void set_style_flag(QWidget* widget, const char* property, bool on);

}  // namespace ondalume::theme
