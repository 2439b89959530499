// The three bands around the page stack (title bar, rail, status bar) and the dashboard page
// "Este computador", with the slots that keep them in step with the services.

#include <QClipboard>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/constants.hpp"
#include "app/core/format.hpp"
#include "app/core/host_info.hpp"
#include "app/core/paths.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/rail_glyph.hpp"
#include "app/ui/ui_text.hpp"
#include "theme/app_qss.hpp"
#include "updates/installer.hpp"

namespace ondalume {

namespace {

constexpr int RAIL_NAME_WIDTH = 118;
constexpr int COPY_RESET_MS = 1600;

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

QString short_host_name() {
    const std::string name = host_name();
    return qs(name.substr(0, name.find('.')));
}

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

// ---- title bar ----

QWidget* MainWindow::_build_title_bar() {
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("TitleBar"));
    bar->setFixedHeight(44);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(8);

    auto* logo = new QLabel(bar);
    QPixmap logo_image(QString::fromStdString(resource_path("assets/ondalume-logo.png").string()));
    if (!logo_image.isNull()) {
        logo->setPixmap(logo_image.scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    logo->setFixedSize(20, 20);
    row->addWidget(logo);
    row->addWidget(named_label(qs(APP_NAME), "BrandName", bar));
    row->addWidget(named_label(QStringLiteral("Suporte remoto"), "BrandSuffix", bar));
    row->addStretch(1);
    lan_badge_ = named_label(QStringLiteral("●  LAN inicializando…"), "StatusOffline", bar);
    row->addWidget(lan_badge_, 0, Qt::AlignVCenter);
    internet_badge_ =
        named_label(QStringLiteral("●  Internet inicializando…"), "StatusOffline", bar);
    row->addWidget(internet_badge_, 0, Qt::AlignVCenter);
    return bar;
}

void MainWindow::set_lan_status(const QString& text, bool online) {
    lan_badge_->setText(QStringLiteral("● ") + text);
    theme::set_style_name(lan_badge_, online ? "StatusOnline" : "StatusOffline");
    lan_badge_->adjustSize();
}

void MainWindow::set_internet_status(const QString& text, bool online) {
    const bool enabled = _relay_enabled();
    if (!enabled) {
        internet_badge_->setText(QStringLiteral("○ Servidor opcional"));
        theme::set_style_name(internet_badge_, "StatusOptional");
    } else {
        internet_badge_->setText(QStringLiteral("● ") + text);
        theme::set_style_name(internet_badge_, online ? "StatusOnline" : "StatusOffline");
    }
    internet_badge_->adjustSize();
    enrol_link_->setVisible(enabled && !_device_has_token());
    technician_signin_link_->setEnabled(online);
    if (login_page_ != nullptr) {
        login_server_label_->setText((online ? QStringLiteral("● ") : QStringLiteral("○ ")) + text);
        login_button_->setEnabled(online);
        if (!online && !technician_signed_in() && login_status_->text().isEmpty()) {
            login_status_->setText(QStringLiteral("Aguardando o servidor para entrar…"));
        }
    }
}

// ---- rail ----

QPushButton* MainWindow::_rail_button(const QString& label, const QString& kind) {
    auto* button = named_button(QStringLiteral("  ") + label, "RailButton", rail_);
    button->setCheckable(true);
    button->setAutoExclusive(false);
    button->setIconSize(QSize(17, 17));
    const QIcon off(rail_glyph(kind, theme::theme_color(theme::INK_2)));
    const QIcon on(rail_glyph(kind, theme::theme_color(theme::BLUE_INK)));
    button->setIcon(off);
    connect(button, &QPushButton::toggled, button,
            [button, off, on](bool checked) { button->setIcon(checked ? on : off); });
    return button;
}

QWidget* MainWindow::_build_rail() {
    auto* rail = new QFrame(this);
    rail_ = rail;
    rail->setObjectName(QStringLiteral("Rail"));
    rail->setFixedWidth(212);
    auto* column = new QVBoxLayout(rail);
    column->setContentsMargins(12, 14, 12, 12);
    column->setSpacing(2);

    rail_dashboard_button_ =
        _rail_button(QStringLiteral("Suporte remoto"), QStringLiteral("monitor"));
    _set_rail_button_on(rail_dashboard_button_, true);
    connect(rail_dashboard_button_, &QPushButton::clicked, this, [this] { show_dashboard(); });
    column->addWidget(rail_dashboard_button_);

    rail_sessions_button_ = _rail_button(QStringLiteral("Sessões"), QStringLiteral("clock"));
    connect(rail_sessions_button_, &QPushButton::clicked, this, [this] { show_remote(); });
    column->addWidget(rail_sessions_button_);
    if (!is_technician_build()) {
        rail_sessions_button_->hide();
    }
    column->addStretch(1);

    auto* user = new QFrame(rail);
    user->setObjectName(QStringLiteral("RailUser"));
    auto* user_row = new QHBoxLayout(user);
    user_row->setContentsMargins(4, 12, 4, 4);
    user_row->setSpacing(10);
    rail_avatar_ = named_label(qs(device_initials(host_name())), "Avatar", user);
    rail_avatar_->setAlignment(Qt::AlignCenter);
    rail_avatar_->setFixedSize(30, 30);
    user_row->addWidget(rail_avatar_);
    auto* user_text = new QVBoxLayout();
    user_text->setSpacing(0);
    const QString short_name = short_host_name();
    rail_user_name_ = named_label(QString(), "RailUserName", user);
    rail_user_name_->setText(
        rail_user_name_->fontMetrics().elidedText(short_name, Qt::ElideRight, RAIL_NAME_WIDTH));
    rail_user_name_->setToolTip(short_name);
    user_text->addWidget(rail_user_name_);
    rail_user_meta_ = named_label(qs(platform_label()), "RailUserMeta", user);
    user_text->addWidget(rail_user_meta_);
    user_row->addLayout(user_text, 1);
    column->addWidget(user);

    if (is_technician_build()) {
        technician_signout_button_ = named_button(QStringLiteral("Sair do técnico"), "Ghost", rail);
        technician_signout_button_->hide();
        connect(technician_signout_button_, &QPushButton::clicked, this,
                [this] { _technician_sign_out(); });
        column->addWidget(technician_signout_button_);
    }
    return rail;
}

void MainWindow::_set_rail_button_on(QPushButton* button, bool on) {
    if (button->isChecked() != on) {
        button->setChecked(on);  // swaps the glyph through toggled()
    }
}

void MainWindow::sync_rail() {
    if (stack_ == nullptr || rail_ == nullptr || status_bar_ == nullptr) {
        return;
    }
    QWidget* current = stack_->currentWidget();
    const bool on_login = login_page_ != nullptr && current == login_page_;
    rail_->setVisible(!on_login);
    status_bar_->setVisible(!on_login);
    const bool on_sessions = current == remote_page_;
    _set_rail_button_on(rail_sessions_button_, on_sessions);
    _set_rail_button_on(rail_dashboard_button_, !on_sessions);
    rail_sessions_button_->setEnabled(open_session_count() > 0 || on_sessions);
}

void MainWindow::refresh_rail_user() {
    const bool signed_in = is_technician_build() && technician_signed_in();
    QString label;
    QString meta;
    if (signed_in) {
        label = _technician_label();
        meta = QStringLiteral("Técnico · ") + qs(platform_label());
    } else {
        label = short_host_name();
        meta = qs(platform_label());
    }
    rail_avatar_->setText(qs(device_initials(utf8(label))));
    rail_user_name_->setText(
        rail_user_name_->fontMetrics().elidedText(label, Qt::ElideRight, RAIL_NAME_WIDTH));
    rail_user_name_->setToolTip(label);
    rail_user_meta_->setText(meta);
    if (technician_signout_button_ != nullptr) {
        technician_signout_button_->setVisible(signed_in);
    }
}

// ---- status bar ----

QWidget* MainWindow::_build_status_bar() {
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("StatusBar"));
    bar->setFixedHeight(34);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(18);
    activity_label_ =
        named_label(QStringLiteral("●  Aguardando solicitação de acesso"), "FooterSecurity", bar);
    row->addWidget(activity_label_);
    row->addWidget(
        named_label(QStringLiteral("Criptografia ponta a ponta"), "FooterSecurity", bar));
    row->addWidget(
        named_label(QStringLiteral("Acesso só com consentimento"), "FooterSecurity", bar));
    row->addStretch(1);
    row->addWidget(
        named_label(qs(APP_NAME) + QLatin1Char(' ') + qs(APP_VERSION), "FooterVersion", bar));
    update_button_ = named_button(QStringLiteral("Verificar atualizações"), "FooterButton", bar);
    connect(update_button_, &QPushButton::clicked, this, [this] { _manual_update_check(); });
    row->addWidget(update_button_);
    rollback_button_ =
        named_button(QStringLiteral("Restaurar versão anterior"), "FooterButton", bar);
    connect(rollback_button_, &QPushButton::clicked, this, [this] { _rollback(); });
    row->addWidget(rollback_button_);
    rollback_button_->setVisible(_rollback_offered());
    return bar;
}

void MainWindow::set_update_status(const QString& text) {
    update_button_->setText(text);
    update_button_->setEnabled(text != QStringLiteral("Verificando…"));
}

// ---- dashboard ----

QScrollArea* MainWindow::_scroll_page(QVBoxLayout*& column) {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("DashboardScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("Main"));
    column = new QVBoxLayout(page);
    column->setContentsMargins(30, 26, 30, 26);
    scroll->setWidget(page);
    return scroll;
}

QWidget* MainWindow::_build_dashboard() {
    QVBoxLayout* column = nullptr;
    QScrollArea* scroll = _scroll_page(column);
    QWidget* page = column->parentWidget();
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
        incoming_label_ = named_label(incoming_text(0), "IncomingStatus", incoming_banner_);
        text->addWidget(incoming_label_);
        text->addWidget(named_label(
            QStringLiteral("Você vê tudo o que o técnico faz e pode encerrar quando quiser."),
            "IncomingMeta", incoming_banner_));
        row->addLayout(text, 1);
        owner_access_button_ =
            named_button(QStringLiteral("Ver acesso ativo"), "OwnerAccessButton", incoming_banner_);
        connect(owner_access_button_, &QPushButton::clicked, this,
                [this] { show_owner_access_windows(); });
        row->addWidget(owner_access_button_);
    }
    incoming_banner_->hide();
    column->addWidget(incoming_banner_);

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
        connect(back, &QPushButton::clicked, this, [this] { show_remote(); });
        row->addWidget(back);
    }
    sessions_banner_->hide();
    column->addWidget(sessions_banner_);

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
        id_value_ = named_label(qs(pretty_id(computer_id_)), "LocalValue", card);
        id_value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        inner->addWidget(id_value_);
        auto* foot = new QHBoxLayout();
        foot->addWidget(named_label(QStringLiteral("Fixo para esta máquina"), "CardFoot", card));
        foot->addStretch(1);
        copy_id_button_ = named_button(QStringLiteral("Copiar ID"), "CopyButton", card);
        connect(copy_id_button_, &QPushButton::clicked, this, [this] {
            _copy_value(copy_id_button_, qs(digits_only(computer_id_)),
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
        pin_value_ = named_label(qs(pretty_pin(current_pin_)), "PinValue", card);
        pin_value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        inner->addWidget(pin_value_);
        auto* foot = new QHBoxLayout();
        auto* once = named_label(QStringLiteral("Uso único"), "CodeCardFoot", card);
        once->setToolTip(QStringLiteral("O código muda sozinho a cada acesso aceito."));
        foot->addWidget(once);
        foot->addStretch(1);
        copy_pin_button_ = named_button(QStringLiteral("Copiar código"), "CopyButton", card);
        connect(copy_pin_button_, &QPushButton::clicked, this, [this] {
            _copy_value(copy_pin_button_, qs(digits_only(current_pin_)),
                        QStringLiteral("Copiar código"));
        });
        foot->addWidget(copy_pin_button_);
        inner->addLayout(foot);
        cards->addWidget(card, 2);
    }
    column->addLayout(cards);

    // The connect card and the recents are built in every build but placed only where this
    // computer may reach others.
    connect_card_ = _build_connect_card();
    connect_card_->setParent(page);
    recents_area_ = _build_recents_area();
    recents_area_->setParent(page);
    if (is_technician_build()) {
        column->addSpacing(22);
        column->addWidget(connect_card_);
        column->addSpacing(22);
        column->addWidget(recents_area_);
    } else {
        connect_card_->hide();
        recents_area_->hide();
    }
    column->addStretch(1);
    return scroll;
}

QWidget* MainWindow::_build_connect_card() {
    auto* card = new QFrame();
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
    auto field_column = [card](const QString& label, QWidget* field) {
        auto* box = new QVBoxLayout();
        box->setSpacing(4);
        box->addWidget(named_label(label, "FieldLabel", card));
        box->addWidget(field);
        return box;
    };
    remote_id_field_ = new QLineEdit(card);
    remote_id_field_->setPlaceholderText(QStringLiteral("000 000 000"));
    remote_id_field_->setMaxLength(11);
    fields->addLayout(field_column(QStringLiteral("ID do computador"), remote_id_field_), 3);
    remote_pin_field_ = new QLineEdit(card);
    remote_pin_field_->setPlaceholderText(QStringLiteral("6 dígitos"));
    remote_pin_field_->setMaxLength(6);
    remote_pin_field_->setEchoMode(QLineEdit::Password);
    fields->addLayout(field_column(QStringLiteral("Código"), remote_pin_field_), 2);
    connect_button_ = named_button(QStringLiteral("Conectar"), "Primary", card);
    fields->addLayout(field_column(QString(), connect_button_), 0);
    column->addLayout(fields);
    connect(connect_button_, &QPushButton::clicked, this, [this] { connect_remote(); });
    connect(remote_id_field_, &QLineEdit::returnPressed, this, [this] { connect_remote(); });
    connect(remote_pin_field_, &QLineEdit::returnPressed, this, [this] { connect_remote(); });

    connect_hint_ = named_label(qs(DEFAULT_HINT), "Hint", card);
    connect_hint_->setWordWrap(true);
    column->addWidget(connect_hint_);

    auto* links = new QHBoxLayout();
    links->setSpacing(6);
    technician_signin_link_ =
        named_button(QStringLiteral("Entrar como técnico"), "LinkButton", card);
    technician_signin_link_->setEnabled(_relay_ready());
    connect(technician_signin_link_, &QPushButton::clicked, this,
            [this] { _technician_link_clicked(); });
    links->addWidget(technician_signin_link_);
    links->addWidget(named_label(QStringLiteral("para acesso sem código em máquinas autorizadas"),
                                 "CardFoot", card));
    links->addStretch(1);
    enrol_link_ = named_button(QStringLiteral("Cadastrar este computador"), "LinkButton", card);
    enrol_link_->setVisible(_relay_enabled() && !_device_has_token());
    connect(enrol_link_, &QPushButton::clicked, this, [this] { _start_enrolment(); });
    links->addWidget(enrol_link_);
    column->addLayout(links);
    return card;
}

QWidget* MainWindow::_build_recents_area() {
    auto* area = new QWidget();
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout();
    header->addWidget(named_label(QStringLiteral("Sessões recentes"), "SectionTitle", area));
    header->addStretch(1);
    auto* clear = named_button(QStringLiteral("Limpar histórico"), "Ghost", area);
    connect(clear, &QPushButton::clicked, this, [this] { _clear_recents(); });
    header->addWidget(clear);
    column->addLayout(header);
    auto* list = new QFrame(area);
    list->setObjectName(QStringLiteral("RecentList"));
    recent_list_layout_ = new QVBoxLayout(list);
    recent_list_layout_->setContentsMargins(0, 0, 0, 0);
    recent_list_layout_->setSpacing(0);
    column->addWidget(list);
    _refresh_recents();
    return area;
}

void MainWindow::set_incoming_count(int count) {
    incoming_count_ = count;
    const bool visible = count > 0;
    incoming_banner_->setVisible(visible);
    owner_access_button_->setVisible(visible);
    const QString text = incoming_text(count);
    incoming_label_->setText(text);
    activity_label_->setText(QStringLiteral("●  ") + text);
    update_banner_spacer();
}

void MainWindow::update_banner_spacer() {
    const bool incoming = !incoming_banner_->isHidden();
    const bool sessions = !sessions_banner_->isHidden();
    banner_spacer_->setVisible(incoming || sessions);
    banner_gap_->setVisible(incoming && sessions);
}

void MainWindow::set_new_code(const QString& code) {
    current_pin_ = utf8(code);
    pin_value_->setText(qs(pretty_pin(current_pin_)));
}

void MainWindow::_copy_value(QPushButton* button, const QString& value, const QString& label) {
    QGuiApplication::clipboard()->setText(value);
    button->setText(QStringLiteral("Copiado"));
    theme::set_style_flag(button, "done", true);
    QTimer::singleShot(COPY_RESET_MS, button, [button, label] {
        button->setText(label);
        theme::set_style_flag(button, "done", false);
    });
}

}  // namespace ondalume
