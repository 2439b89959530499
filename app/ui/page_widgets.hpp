#pragma once
// Small builders shared by the window's bands and pages: labels and buttons named for the style
// sheet, and the vertically scrolling page the stack shows.
//
// GUI thread only.

#include <QString>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace ondalume {

// A plain-text label (texts from other computers are data) named for the style sheet.
QLabel* named_label(const QString& text, const char* object_name, QWidget* parent);
// A button with the pointing-hand cursor, named for the style sheet.
QPushButton* named_button(const QString& text, const char* object_name, QWidget* parent);
// Makes `scroll` a vertically scrolling page whose "Main" widget holds the returned column.
QVBoxLayout* make_scroll_page(QScrollArea* scroll);

}  // namespace ondalume
