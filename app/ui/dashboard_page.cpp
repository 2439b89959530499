// The dashboard "Este computador": banners, the ID and code cards, the connect form with its
// formatting and hints, and the links under it. The recent accesses are in
// dashboard_recents.cpp.
//
// (This file reads app/core/constants.hpp, which cannot share a translation unit with the
// session engine's headers.)

#include "app/ui/dashboard_page.hpp"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/constants.hpp"
#include "app/core/format.hpp"
#include "app/ui/page_widgets.hpp"
#include "app/ui/ui_text.hpp"
#include "theme/app_qss.hpp"

namespace ondalume {

namespace {

// How long a copy button shows "Copiado" before its own label comes back.
constexpr int COPY_RESET_MS = 1600;
// Digits kept from what is typed or pasted; any further digits are cut off.
constexpr std::size_t ID_DIGITS = 9;
constexpr std::size_t PIN_DIGITS = 6;

// Zero or a negative count gives the waiting text and 1 the singular; any other count gives the
// plural with the number, e.g. 3 gives "3 técnicos estão no seu computador".
QString incoming_text(int count) {
    if (count <= 0) {
        return QStringLiteral("Aguardando solicitação de acesso");
    }
    if (count == 1) {
        return QStringLiteral("1 técnico está no seu computador");
    }
    return QStringLiteral("%1 técnicos estão no seu computador").arg(count);
}

}  // namespace

DashboardPage::DashboardPage(DashboardSetup setup, QWidget* parent)
    : QScrollArea(parent), setup_(std::move(setup)) {
    // The column's parent widget is the scroll page's content, which is made the parent of every
    // widget built below.
    QVBoxLayout* column = make_scroll_page(this);
    QWidget* page = column->parentWidget();
    // With no layout spacing, every gap on the page comes from the explicit addSpacing calls and
    // the two spacer widgets.
    column->setSpacing(0);

    // Incoming banner: accesses into this computer.
    incoming_banner_ = new QFrame(page);
    incoming_banner_->setObjectName(QStringLiteral("IncomingBanner"));
    {
        auto* row = new QHBoxLayout(incoming_banner_);
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(12);
        row->addWidget(named_label(QStringLiteral("●"), "ActiveSessionsIcon", incoming_banner_));
        auto* text = new QVBoxLayout();
        text->setSpacing(2);
        // Starts with the zero-count text; set_incoming_count replaces it.
        incoming_label_ = named_label(incoming_text(0), "IncomingStatus", incoming_banner_);
        text->addWidget(incoming_label_);
        text->addWidget(named_label(
            QStringLiteral("Você vê tudo o que o técnico faz e pode encerrar quando quiser."),
            "IncomingMeta", incoming_banner_));
        row->addLayout(text, 1);
        owner_access_button_ =
            named_button(QStringLiteral("Ver acesso ativo"), "OwnerAccessButton", incoming_banner_);
        connect(owner_access_button_, &QPushButton::clicked, this,
                &DashboardPage::ownerAccessRequested);
        row->addWidget(owner_access_button_);
    }
    // Hidden until set_incoming_count receives a positive count.
    incoming_banner_->hide();
    column->addWidget(incoming_banner_);

    // A 10-pixel gap between the two banners, shown only when both are visible (see
    // _update_banner_spacer).
    banner_gap_ = new QWidget(page);
    banner_gap_->setFixedHeight(10);
    banner_gap_->hide();
    column->addWidget(banner_gap_);

    // Sessions banner: this computer's own open sessions (technician builds).
    sessions_banner_ = new QFrame(page);
    sessions_banner_->setObjectName(QStringLiteral("SessionBanner"));
    {
        auto* row = new QHBoxLayout(sessions_banner_);
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(12);
        row->addWidget(named_label(QStringLiteral("●"), "SessionBannerMeta", sessions_banner_));
        auto* text = new QVBoxLayout();
        text->setSpacing(2);
        sessions_banner_title_ = named_label(QStringLiteral("Sessões em andamento"),
                                             "SessionBannerTitle", sessions_banner_);
        text->addWidget(sessions_banner_title_);
        text->addWidget(named_label(
            QStringLiteral("As conexões continuam abertas enquanto você inicia outro acesso."),
            "SessionBannerMeta", sessions_banner_));
        row->addLayout(text, 1);
        auto* back = named_button(QStringLiteral("Voltar às sessões"), "SessionBannerButton",
                                  sessions_banner_);
        connect(back, &QPushButton::clicked, this, &DashboardPage::sessionsRequested);
        row->addWidget(back);
    }
    sessions_banner_->hide();
    column->addWidget(sessions_banner_);

    // The 22-pixel space below the banners, shown when at least one of them is visible.
    banner_spacer_ = new QWidget(page);
    banner_spacer_->setFixedHeight(22);
    banner_spacer_->hide();
    column->addWidget(banner_spacer_);

    column->addWidget(named_label(QStringLiteral("Este computador"), "PageTitle", page));
    column->addSpacing(4);
    column->addWidget(
        named_label(QStringLiteral("Envie o ID e o código para quem vai acessar sua máquina."),
                    "PageSubtitle", page));
    column->addSpacing(18);

    // Identity cards, sharing the width 3 : 2.
    auto* cards = new QHBoxLayout();
    cards->setSpacing(16);
    {
        auto* card = new QFrame(page);
        card->setObjectName(QStringLiteral("IdCard"));
        auto* inner = new QVBoxLayout(card);
        inner->setContentsMargins(20, 16, 20, 16);
        inner->setSpacing(6);
        inner->addWidget(named_label(QStringLiteral("ID do computador"), "FieldEyebrow", card));
        // Shows the formatted ID; the copy button copies only its digits.
        id_value_ = named_label(qs(pretty_id(setup_.computer_id)), "LocalValue", card);
        id_value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        inner->addWidget(id_value_);
        auto* foot = new QHBoxLayout();
        foot->addWidget(named_label(QStringLiteral("Fixo para esta máquina"), "CardFoot", card));
        foot->addStretch(1);
        copy_id_button_ = named_button(QStringLiteral("Copiar ID"), "CopyButton", card);
        // Copies digits_only of the ID, not the spaced text shown, and passes the button's own
        // label so it can be restored after the reset delay.
        connect(copy_id_button_, &QPushButton::clicked, this, [this] {
            _copy_value(copy_id_button_, qs(digits_only(setup_.computer_id)),
                        QStringLiteral("Copiar ID"));
        });
        foot->addWidget(copy_id_button_);
        inner->addLayout(foot);
        cards->addWidget(card, 3);
    }
    {
        auto* card = new QFrame(page);
        card->setObjectName(QStringLiteral("CodeCard"));
        auto* inner = new QVBoxLayout(card);
        inner->setContentsMargins(20, 16, 20, 16);
        inner->setSpacing(6);
        inner->addWidget(
            named_label(QStringLiteral("Código temporário"), "CodeFieldEyebrow", card));
        pin_value_ = named_label(qs(pretty_pin(setup_.pin)), "PinValue", card);
        pin_value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        inner->addWidget(pin_value_);
        auto* foot = new QHBoxLayout();
        auto* once = named_label(QStringLiteral("Uso único"), "CodeCardFoot", card);
        once->setToolTip(QStringLiteral("O código muda sozinho a cada acesso aceito."));
        foot->addWidget(once);
        foot->addStretch(1);
        copy_pin_button_ = named_button(QStringLiteral("Copiar código"), "CopyButton", card);
        // Reads setup_.pin when clicked, so after set_code the new code is the one copied.
        connect(copy_pin_button_, &QPushButton::clicked, this, [this] {
            _copy_value(copy_pin_button_, qs(digits_only(setup_.pin)),
                        QStringLiteral("Copiar código"));
        });
        foot->addWidget(copy_pin_button_);
        inner->addLayout(foot);
        cards->addWidget(card, 2);
    }
    column->addLayout(cards);

    // The connect card and the recents are built in every build but placed only where this
    // computer may reach others.
    connect_card_ = _build_connect_card(page);
    recents_area_ = _build_recents_area(page);
    if (setup_.technician) {
        column->addSpacing(22);
        column->addWidget(connect_card_);
        column->addSpacing(22);
        column->addWidget(recents_area_);
    } else {
        connect_card_->hide();
        recents_area_->hide();
    }
    column->addStretch(1);
}

QWidget* DashboardPage::_build_connect_card(QWidget* page) {
    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("ConnectCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(8);
    column->addWidget(
        named_label(QStringLiteral("Acessar outro computador"), "SectionTitle", card));
    auto* description = named_label(
        QStringLiteral("Peça o ID e o código temporário exibidos na tela da outra pessoa."),
        "CardDescription", card);
    description->setWordWrap(true);
    column->addWidget(description);

    auto* fields = new QHBoxLayout();
    fields->setSpacing(12);
    // Puts a label above a field; the connect button gets an empty label so that it lines up with
    // the two input fields.
    auto field_column = [card](const QString& label, QWidget* field) {
        auto* box = new QVBoxLayout();
        box->setSpacing(4);
        box->addWidget(named_label(label, "FieldLabel", card));
        box->addWidget(field);
        return box;
    };
    remote_id_field_ = new QLineEdit(card);
    remote_id_field_->setPlaceholderText(QStringLiteral("000 000 000"));
    // Eleven characters fit the 9 digits in the placeholder's spaced form "000 000 000".
    remote_id_field_->setMaxLength(11);
    fields->addLayout(field_column(QStringLiteral("ID do computador"), remote_id_field_), 3);
    // Six characters, shown as a password; _format_remote_pin keeps only digits.
    remote_pin_field_ = new QLineEdit(card);
    remote_pin_field_->setPlaceholderText(QStringLiteral("6 dígitos"));
    remote_pin_field_->setMaxLength(6);
    remote_pin_field_->setEchoMode(QLineEdit::Password);
    fields->addLayout(field_column(QStringLiteral("Código"), remote_pin_field_), 2);
    connect_button_ = named_button(QStringLiteral("Conectar"), "Primary", card);
    fields->addLayout(field_column(QString(), connect_button_), 0);
    column->addLayout(fields);
    // A click, or Enter in either field, emits the same connectRequested signal.
    connect(connect_button_, &QPushButton::clicked, this, &DashboardPage::connectRequested);
    connect(remote_id_field_, &QLineEdit::returnPressed, this, &DashboardPage::connectRequested);
    connect(remote_pin_field_, &QLineEdit::returnPressed, this, &DashboardPage::connectRequested);
    // Only the person's own edits are reformatted; setText from the program is left alone.
    connect(remote_id_field_, &QLineEdit::textEdited, this, &DashboardPage::_format_remote_id);
    connect(remote_pin_field_, &QLineEdit::textEdited, this, &DashboardPage::_format_remote_pin);

    connect_hint_ = named_label(qs(DEFAULT_HINT), "Hint", card);
    connect_hint_->setWordWrap(true);
    column->addWidget(connect_hint_);

    auto* links = new QHBoxLayout();
    links->setSpacing(6);
    technician_signin_link_ =
        named_button(QStringLiteral("Entrar como técnico"), "LinkButton", card);
    // Disabled until the window calls set_technician_link_enabled(true).
    technician_signin_link_->setEnabled(false);
    connect(technician_signin_link_, &QPushButton::clicked, this,
            &DashboardPage::technicianLinkClicked);
    links->addWidget(technician_signin_link_);
    links->addWidget(named_label(QStringLiteral("para acesso sem código em máquinas autorizadas"),
                                 "CardFoot", card));
    links->addStretch(1);
    enrol_link_ = named_button(QStringLiteral("Cadastrar este computador"), "LinkButton", card);
    // Hidden until the window calls set_enrol_offered(true).
    enrol_link_->setVisible(false);
    connect(enrol_link_, &QPushButton::clicked, this, &DashboardPage::enrolRequested);
    links->addWidget(enrol_link_);
    column->addLayout(links);
    return card;
}

// ---- what the window tells the page ----

void DashboardPage::set_incoming_count(int count) {
    // The access button is toggled together with its banner.
    const bool visible = count > 0;
    incoming_banner_->setVisible(visible);
    owner_access_button_->setVisible(visible);
    incoming_label_->setText(incoming_text(count));
    _update_banner_spacer();
}

void DashboardPage::set_session_count(int count) {
    // The title is set even for a count of zero, but the banner is then hidden; any count other
    // than 1 uses the plural form.
    sessions_banner_->setVisible(count > 0);
    sessions_banner_title_->setText(
        count == 1 ? QStringLiteral("1 sessão continua aberta")
                   : QStringLiteral("%1 sessões continuam abertas").arg(count));
    _update_banner_spacer();
}

// Uses isHidden rather than isVisible because isVisible is false for every child while the page
// itself is not shown, whereas isHidden reflects only each banner's own setting.
void DashboardPage::_update_banner_spacer() {
    const bool incoming = !incoming_banner_->isHidden();
    const bool sessions = !sessions_banner_->isHidden();
    banner_spacer_->setVisible(incoming || sessions);
    banner_gap_->setVisible(incoming && sessions);
}

// Stores the new code too, so the copy button picks it up.
void DashboardPage::set_code(const std::string& pin) {
    setup_.pin = pin;
    pin_value_->setText(qs(pretty_pin(pin)));
}

// Each click starts its own timer, so after repeated clicks the label returns 1600 ms after the
// first click. Because the timer's context object is the button, the reset is skipped if the
// button has been destroyed.
void DashboardPage::_copy_value(QPushButton* button, const QString& value, const QString& label) {
    QGuiApplication::clipboard()->setText(value);
    button->setText(QStringLiteral("Copiado"));
    theme::set_style_flag(button, "done", true);
    QTimer::singleShot(COPY_RESET_MS, button, [button, label] {
        button->setText(label);
        theme::set_style_flag(button, "done", false);
    });
}

void DashboardPage::set_technician_link(const QString& text) {
    technician_signin_link_->setText(text);
}

void DashboardPage::set_technician_link_enabled(bool enabled) {
    technician_signin_link_->setEnabled(enabled);
}

void DashboardPage::set_enrol_offered(bool offered) {
    enrol_link_->setVisible(offered);
}

// The menu is created on first use and rebuilt on each call. Its first entry is the disabled name,
// serving as a heading, and the menu opens at the link's bottom-left corner.
void DashboardPage::show_technician_menu(const QString& name) {
    if (technician_menu_ == nullptr) {
        technician_menu_ = new QMenu(this);
        technician_menu_->setObjectName(QStringLiteral("TechnicianMenu"));
    }
    technician_menu_->clear();
    QAction* title = technician_menu_->addAction(name);
    title->setEnabled(false);
    technician_menu_->addSeparator();
    technician_menu_->addAction(QStringLiteral("Sair do técnico"), this,
                                &DashboardPage::signOutRequested);
    technician_menu_->popup(
        technician_signin_link_->mapToGlobal(QPoint(0, technician_signin_link_->height())));
}

// Only technician builds place the form, so focus is given only there.
void DashboardPage::focus_connect_form() {
    if (setup_.technician) {
        remote_id_field_->setFocus();
    }
}

// ---- the connect form ----

void DashboardPage::_format_remote_id(const QString& text) {
    // Strips non-digits and cuts the rest to 9 digits, e.g. a pasted "1234567890" keeps
    // "123456789", then shows the result in pretty_id's form.
    std::string digits = digits_only(utf8(text));
    if (digits.size() > ID_DIGITS) {
        digits.resize(ID_DIGITS);
    }
    const QString shown = qs(pretty_id(digits));
    // setText runs only when the text differs, so plain typing of a digit that already fits leaves
    // the cursor where it is; setText does not emit textEdited, so the handler is not re-entered.
    if (remote_id_field_->text() != shown) {
        remote_id_field_->setText(shown);
    }
    // Any edit clears the invalid mark and brings back the default hint.
    set_field_invalid(remote_id_field_, false);
    show_connect_hint(qs(DEFAULT_HINT), false);
}

void DashboardPage::_format_remote_pin(const QString& text) {
    // The code is cut to 6 digits and shown without formatting. Unlike the ID field, an edit here
    // leaves the hint as it is.
    std::string digits = digits_only(utf8(text));
    if (digits.size() > PIN_DIGITS) {
        digits.resize(PIN_DIGITS);
    }
    const QString shown = qs(digits);
    if (remote_pin_field_->text() != shown) {
        remote_pin_field_->setText(shown);
    }
    set_field_invalid(remote_pin_field_, false);
}

void DashboardPage::set_field_invalid(QLineEdit* field, bool invalid) {
    theme::set_style_flag(field, "invalid", invalid);
}

void DashboardPage::show_connect_hint(const QString& text, bool error) {
    connect_hint_->setText(text);
    // Switches the hint's style name, so an error hint is styled as HintError until the next
    // non-error hint.
    theme::set_style_name(connect_hint_, error ? "HintError" : "Hint");
}

// Undoes set_connect_busy and restores the default hint.
void DashboardPage::reset_connect_form() {
    connect_button_->setEnabled(true);
    connect_button_->setText(QStringLiteral("Conectar"));
    show_connect_hint(qs(DEFAULT_HINT), false);
}

// Disabling the button blocks a second click until reset_connect_form. Enter in either field is
// not blocked, since those signals are not tied to the button's enabled state.
void DashboardPage::set_connect_busy(const QString& text) {
    connect_button_->setEnabled(false);
    connect_button_->setText(text);
}

}  // namespace ondalume
