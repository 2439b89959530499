// The technician's sign-in page: the card, the checks of what was typed, the switch to the
// definitive password and the display of the relay's answers.

#include "app/ui/login_page.hpp"

#include <algorithm>

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/constants.hpp"
#include "app/core/paths.hpp"
#include "app/ui/page_widgets.hpp"
#include "app/ui/ui_text.hpp"
#include "internet/relay_wire.hpp"

namespace ondalume {

namespace {

// A definitive password has at least this many characters.
constexpr qsizetype MIN_NEW_PASSWORD = 12;
// The MFA code's length. It caps what the field accepts, and a code that is entered must have
// exactly this many digits once the text has passed through digits_only.
constexpr std::size_t MFA_DIGITS = 6;

// Makes one input row of the card: a placeholder, the echo masked with bullets when `masked` is
// true, and a 38-pixel minimum height so every field has the same size.
QLineEdit* login_field(const QString& placeholder, bool masked, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    if (masked) {
        field->setEchoMode(QLineEdit::Password);
    }
    field->setMinimumHeight(38);
    return field;
}

// Characters as a person counts them (code points), not UTF-16 units.
qsizetype character_count(const QString& text) {
    // toUcs4 yields one element per code point, so a character outside the Basic Multilingual
    // Plane counts once, not twice. For example, eleven letters plus one emoji count as 12 and
    // meet MIN_NEW_PASSWORD, where UTF-16 length would give 13.
    return static_cast<qsizetype>(text.toUcs4().size());
}

}  // namespace

// Puts the card in a scroll page between stretches of weight 1 above and 2 below, so it sits a
// little above the middle. The MFA field and the password-change rows start hidden. The button
// starts disabled until set_server_status or set_server_ready enables it.
LoginPage::LoginPage(QWidget* parent) : QScrollArea(parent) {
    QVBoxLayout* column = make_scroll_page(this);
    QWidget* page = column->parentWidget();
    column->addStretch(1);

    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("ConnectCard"));
    card->setMaximumWidth(380);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(28, 30, 28, 26);
    rows->setSpacing(10);
    auto* logo = new QLabel(card);
    // If the logo image cannot be loaded, the label shows the application name in the title style
    // instead, so the card always has a heading.
    QPixmap image(QString::fromStdString(resource_path("assets/ondalume-logo.png").string()));
    if (!image.isNull()) {
        logo->setPixmap(image.scaled(84, 84, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        logo->setText(qs(APP_NAME));
        logo->setObjectName(QStringLiteral("SectionTitle"));
    }
    logo->setAlignment(Qt::AlignCenter);
    rows->addWidget(logo);
    rows->addSpacing(4);
    auto* name = new QLabel(qs(APP_NAME), card);
    name->setObjectName(QStringLiteral("SectionTitle"));
    name->setAlignment(Qt::AlignCenter);
    rows->addWidget(name);
    rows->addSpacing(14);
    user_field_ = login_field(QStringLiteral("E-mail ou usuário"), false, card);
    rows->addWidget(user_field_);
    password_field_ = login_field(QStringLiteral("Senha"), true, card);
    rows->addWidget(password_field_);
    mfa_field_ = login_field(QStringLiteral("Código MFA (6 dígitos)"), false, card);
    // The field accepts at most 6 characters. The sign-in check still passes the text through
    // digits_only and counts what remains.
    mfa_field_->setMaxLength(static_cast<int>(MFA_DIGITS));
    mfa_field_->hide();
    rows->addWidget(mfa_field_);

    // The rows of the password change, shown only in that mode.
    change_rows_ = new QWidget(card);
    auto* change = new QVBoxLayout(change_rows_);
    change->setContentsMargins(0, 0, 0, 0);
    change->setSpacing(10);
    // These labels are created with the card as parent, but adding them to the `change` layout
    // moves them under change_rows_. Hiding change_rows_ therefore hides them too.
    auto* change_title = new QLabel(QStringLiteral("Defina sua senha definitiva"), card);
    change_title->setObjectName(QStringLiteral("SectionTitle"));
    change->addWidget(change_title);
    auto* change_text = new QLabel(
        QStringLiteral("Mínimo de 12 caracteres. A senha provisória deixa de valer."), card);
    change_text->setObjectName(QStringLiteral("CardDescription"));
    change_text->setWordWrap(true);
    change->addWidget(change_text);
    new_password_field_ = login_field(QStringLiteral("Nova senha"), true, card);
    change->addWidget(new_password_field_);
    repeat_field_ = login_field(QStringLiteral("Repita a nova senha"), true, card);
    change->addWidget(repeat_field_);
    // Stays hidden with all its rows until _set_change_mode(true) shows it.
    change_rows_->hide();
    rows->addWidget(change_rows_);
    rows->addSpacing(6);
    login_button_ = new QPushButton(QStringLiteral("Entrar"), card);
    login_button_->setObjectName(QStringLiteral("Primary"));
    login_button_->setMinimumHeight(40);
    login_button_->setCursor(Qt::PointingHandCursor);
    login_button_->setEnabled(false);
    rows->addWidget(login_button_);
    status_ = new QLabel(card);
    status_->setObjectName(QStringLiteral("Hint"));
    status_->setWordWrap(true);
    status_->setMinimumHeight(18);
    rows->addWidget(status_);
    server_label_ = new QLabel(QStringLiteral("○ Conectando ao servidor…"), card);
    server_label_->setObjectName(QStringLiteral("CardFoot"));
    rows->addWidget(server_label_);

    column->addWidget(card, 0, Qt::AlignHCenter);
    column->addStretch(2);
    // Kept for fit_card, which measures the card's width and layout.
    card_ = card;

    // One connection: a click runs the action of the mode current at that moment.
    connect(login_button_, &QPushButton::clicked, this, [this] { _submit(); });
    for (QLineEdit* field : {user_field_, password_field_, mfa_field_}) {
        connect(field, &QLineEdit::returnPressed, this, [this] { _sign_in(); });
    }
    for (QLineEdit* field : {new_password_field_, repeat_field_}) {
        connect(field, &QLineEdit::returnPressed, this, [this] { _change_password(); });
    }
}

void LoginPage::fit_card() {
    // Before the first layout the card has no width, so no height can be derived. The call then
    // does nothing, and the callers run it again through a zero-delay timer.
    if (card_->width() <= 0) {
        return;
    }
    // Wrapping labels announce a one-line minimum; inside the scroll area the card would be
    // squeezed and clip its text instead of letting the page scroll.
    QLayout* layout = card_->layout();
    const int width = card_->width();
    // heightForWidth gives the height the wrapped labels need at the current width. A layout
    // without height-for-width falls back to the size hint. Making that the minimum lets the
    // scroll area scroll instead of squeezing the card.
    const int height = layout != nullptr && layout->hasHeightForWidth()
                           ? layout->heightForWidth(width)
                           : card_->sizeHint().height();
    card_->setMinimumHeight(std::max(0, height));
}

void LoginPage::_set_change_mode(bool on) {
    change_mode_ = on;
    change_rows_->setVisible(on);
    // Deferred to the next pass of the event loop, so the layout has taken in the rows just shown
    // or hidden before the card is measured.
    QTimer::singleShot(0, this, [this] { fit_card(); });
    // Both new-password fields are emptied on every switch, either way, so a half-typed password
    // never carries over.
    new_password_field_->clear();
    repeat_field_->clear();
    if (on) {
        login_button_->setText(QStringLiteral("Salvar nova senha e entrar"));
        new_password_field_->setFocus();
    } else {
        login_button_->setText(QStringLiteral("Entrar"));
    }
}

void LoginPage::_submit() {
    if (change_mode_) {
        _change_password();
    } else {
        _sign_in();
    }
}

void LoginPage::_sign_in() {
    const QString username = user_field_->text().trimmed();
    const QString password = password_field_->text();
    const std::string otp = digits_only(utf8(mfa_field_->text()));
    // The MFA code is optional: an empty code passes, otherwise exactly MFA_DIGITS digits must
    // remain. For example, "12345" is refused, and "123456" is accepted.
    const bool otp_valid = otp.empty() || otp.size() == MFA_DIGITS;
    if (username.isEmpty() || password.isEmpty() || !otp_valid) {
        // The MFA message appears only when that field is visible and the code is the problem. Any
        // other gap gets the general message asking for user and password.
        status_->setText(!mfa_field_->isHidden() && !otp_valid
                             ? QStringLiteral("O código MFA tem 6 dígitos.")
                             : QStringLiteral("Informe e-mail (ou usuário) e senha."));
        return;
    }
    // The user name is trimmed, but the password is sent exactly as typed, including any spaces.
    emit signInRequested(username, password, qs(otp));
}

void LoginPage::_change_password() {
    const QString username = user_field_->text().trimmed();
    const QString current = password_field_->text();
    const std::string otp = digits_only(utf8(mfa_field_->text()));
    const QString fresh = new_password_field_->text();
    // Three checks run in order: length, then the repeat, then a difference from the provisional
    // password. The first one that fails sets the message and focuses the field to correct, so
    // only one complaint shows at a time.
    if (character_count(fresh) < MIN_NEW_PASSWORD) {
        status_->setText(QStringLiteral("A nova senha precisa ter pelo menos 12 caracteres."));
        new_password_field_->setFocus();
        return;
    }
    if (repeat_field_->text() != fresh) {
        status_->setText(QStringLiteral("As senhas não conferem."));
        repeat_field_->setFocus();
        return;
    }
    if (fresh == current) {
        status_->setText(QStringLiteral("A nova senha precisa ser diferente da provisória."));
        new_password_field_->setFocus();
        return;
    }
    // `current` is the provisional password still in the sign-in field; it is sent with the same
    // MFA code as a sign-in would be.
    emit passwordChangeRequested(username, current, qs(otp), fresh);
}

void LoginPage::show_message(const QString& text) {
    status_->setText(text);
}

void LoginPage::show_busy(const QString& text) {
    login_button_->setEnabled(false);
    status_->setText(text);
}

void LoginPage::show_result(bool ok, const QString& message, const std::string& code,
                            bool change_required) {
    // Every answer, success or refusal, enables the button again after show_busy disabled it.
    login_button_->setEnabled(true);
    // A required change is handled before `ok` is looked at. The page switches to change mode and
    // keeps the typed user, password and code, because the change request sends them again.
    if (change_required) {
        _set_change_mode(true);
        status_->setText(message.isEmpty()
                             ? QStringLiteral("Defina sua senha definitiva para continuar.")
                             : message);
        return;
    }
    if (!ok) {
        status_->setText(message.isEmpty() ? QStringLiteral("Autenticação recusada.") : message);
        // In change mode a refusal concerns the new password, so focus goes back there and the MFA
        // field is left untouched.
        if (change_mode_) {
            new_password_field_->setFocus();
            return;
        }
        // The MFA field is shown the first time the relay's code or message asks for it, and then
        // stays visible. After every refusal outside change mode the code is cleared, and focus
        // goes to the MFA field if it is shown, else to the password.
        if (relay_wire::asks_for_mfa_code(code, utf8(message)) && mfa_field_->isHidden()) {
            mfa_field_->show();
            QTimer::singleShot(0, this, [this] { fit_card(); });
        }
        mfa_field_->clear();
        if (!mfa_field_->isHidden()) {
            mfa_field_->setFocus();
        } else {
            password_field_->setFocus();
        }
        return;
    }
    // On success, change mode ends (which also empties the new-password fields), the password and
    // code are cleared, and the user name is kept, so focus_first_field later lands on the
    // password.
    _set_change_mode(false);
    password_field_->clear();
    mfa_field_->clear();
    status_->clear();
}

void LoginPage::set_server_status(const QString& text, bool online) {
    // A filled circle means online, a hollow one offline, and the button's state follows `online`.
    server_label_->setText((online ? QStringLiteral("● ") : QStringLiteral("○ ")) + text);
    login_button_->setEnabled(online);
}

void LoginPage::set_server_ready(bool ready) {
    login_button_->setEnabled(ready);
}

void LoginPage::focus_first_field() {
    // Only the text is checked: a user field holding just spaces still sends focus to the password
    // field.
    if (!user_field_->text().isEmpty()) {
        password_field_->setFocus();
    } else {
        user_field_->setFocus();
    }
}

}  // namespace ondalume
