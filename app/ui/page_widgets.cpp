/*
 * Builds the widgets the pages share: labels and buttons created under their parent and given an
 * object name for the style sheet to match, and a scroll area turned into a page whose single
 * inner widget holds a padded column.
 */
#include "app/ui/page_widgets.hpp"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ondalume {

QLabel* named_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QString::fromLatin1(object_name));
    return label;
}

QPushButton* named_button(const QString& text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QVBoxLayout* make_scroll_page(QScrollArea* scroll) {
    scroll->setObjectName(QStringLiteral("DashboardScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Resizable contents follow the viewport's width, so with the horizontal bar always off the
    // column is fitted to the width and only scrolls vertically.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("Main"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(30, 26, 30, 26);
    scroll->setWidget(page);
    return column;
}

}  // namespace ondalume
