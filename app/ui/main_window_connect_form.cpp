// The connect form on the dashboard: the remote computer's ID and temporary code as the
// technician types them, their invalid marks and the hint line under them.
//
// (This file reads app/core/constants.hpp, which cannot share a translation unit with the
// session engine's headers; the rest of the connect path lives in main_window_connect.cpp.)

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/core/constants.hpp"
#include "app/core/format.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/ui_text.hpp"
#include "theme/app_qss.hpp"

namespace ondalume {

namespace {
constexpr std::size_t ID_DIGITS = 9;
constexpr std::size_t PIN_DIGITS = 6;
}  // namespace

void MainWindow::_wire_connect_form() {
    // Only the person's own edits are reformatted; setText from the program is left alone.
    connect(remote_id_field_, &QLineEdit::textEdited, this, &MainWindow::_format_remote_id);
    connect(remote_pin_field_, &QLineEdit::textEdited, this, &MainWindow::_format_remote_pin);
}

void MainWindow::_format_remote_id(const QString& text) {
    std::string digits = digits_only(utf8(text));
    if (digits.size() > ID_DIGITS) {
        digits.resize(ID_DIGITS);
    }
    const QString shown = qs(pretty_id(digits));
    if (remote_id_field_->text() != shown) {
        remote_id_field_->setText(shown);
    }
    _set_field_invalid(remote_id_field_, false);
    _show_connect_hint(qs(DEFAULT_HINT), false);
}

void MainWindow::_format_remote_pin(const QString& text) {
    std::string digits = digits_only(utf8(text));
    if (digits.size() > PIN_DIGITS) {
        digits.resize(PIN_DIGITS);
    }
    const QString shown = qs(digits);
    if (remote_pin_field_->text() != shown) {
        remote_pin_field_->setText(shown);
    }
    _set_field_invalid(remote_pin_field_, false);
}

void MainWindow::_set_field_invalid(QLineEdit* field, bool invalid) {
    theme::set_style_flag(field, "invalid", invalid);
}

void MainWindow::_show_connect_hint(const QString& text, bool error) {
    connect_hint_->setText(text);
    theme::set_style_name(connect_hint_, error ? "HintError" : "Hint");
}

void MainWindow::_reset_connect_form() {
    connect_button_->setEnabled(true);
    connect_button_->setText(QStringLiteral("Conectar"));
    _show_connect_hint(qs(DEFAULT_HINT), false);
}

}  // namespace ondalume
