// The frame around the page stack (title bar, rail, status bar), with the slots that keep it and
// the dashboard in step with the services.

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
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/constants.hpp"
#include "app/core/format.hpp"
#include "app/core/host_info.hpp"
#include "app/core/paths.hpp"
#include "app/ui/dashboard_page.hpp"
#include "app/ui/login_page.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/page_widgets.hpp"
#include "app/ui/rail_glyph.hpp"
#include "app/ui/sessions_page.hpp"
#include "app/ui/ui_text.hpp"
#include "app/ui/updates_controller.hpp"
#include "platform/platform.hpp"
#include "protocol/diagnostic_log.hpp"
#include "theme/app_qss.hpp"
#include "updates/installer.hpp"

namespace ondalume {

namespace {

constexpr int RAIL_NAME_WIDTH = 118;

QString short_host_name() {
    const std::string name = host_name();
    return qs(name.substr(0, name.find('.')));
}

}  // namespace

// ---- title bar ----

QWidget* MainWindow::_build_title_bar() {
    // The title bar is a child frame of fixed height (44), so its badges cannot change the height
    // when their text grows or shrinks. The layout puts the logo and brand on the left; the
    // stretch pushes both status badges to the right edge.
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("TitleBar"));
    bar->setFixedHeight(44);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(8);

    auto* logo = new QLabel(bar);
    // If the logo file is missing, the pixmap is null and the label stays empty. The fixed 20×20
    // size below keeps the brand name in the same place either way.
    QPixmap logo_image(QString::fromStdString(resource_path("assets/ondalume-logo.png").string()));
    if (!logo_image.isNull()) {
        logo->setPixmap(logo_image.scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    logo->setFixedSize(20, 20);
    row->addWidget(logo);
    row->addWidget(named_label(qs(APP_NAME), "BrandName", bar));
    row->addWidget(named_label(QStringLiteral("Suporte remoto"), "BrandSuffix", bar));
    row->addStretch(1);
    // Both badges start with the offline style and a starting-up text. They keep these until
    // set_lan_status and set_internet_status first run.
    lan_badge_ = named_label(QStringLiteral("●  LAN inicializando…"), "StatusOffline", bar);
    row->addWidget(lan_badge_, 0, Qt::AlignVCenter);
    internet_badge_ =
        named_label(QStringLiteral("●  Internet inicializando…"), "StatusOffline", bar);
    row->addWidget(internet_badge_, 0, Qt::AlignVCenter);
    return bar;
}

void MainWindow::set_lan_status(const QString& text, bool online) {
    // The style name selects the theme's colour for the badge. adjustSize lets the label's width
    // follow the new text, for example when a long "inicializando" message is replaced by a short
    // one.
    lan_badge_->setText(QStringLiteral("● ") + text);
    theme::set_style_name(lan_badge_, online ? "StatusOnline" : "StatusOffline");
    lan_badge_->adjustSize();
}

void MainWindow::set_internet_status(const QString& text, bool online) {
    // With the relay turned off, the badge ignores `text` and `online` and shows the
    // optional-server look. The dashboard and the login page still receive `online` unchanged.
    const bool enabled = _relay_enabled();
    if (!enabled) {
        internet_badge_->setText(QStringLiteral("○ Servidor opcional"));
        theme::set_style_name(internet_badge_, "StatusOptional");
    } else {
        internet_badge_->setText(QStringLiteral("● ") + text);
        theme::set_style_name(internet_badge_, online ? "StatusOnline" : "StatusOffline");
    }
    internet_badge_->adjustSize();
    // Enrolment is offered only when the relay is enabled and this device has no token yet. After
    // enrolment, _device_has_token turns the offer off on the next report.
    dashboard_->set_enrol_offered(enabled && !_device_has_token());
    dashboard_->set_technician_link_enabled(online);
    if (login_page_ != nullptr) {
        login_page_->set_server_status(text, online);
        // The waiting message fills only an empty status line, so a message the login page already
        // shows is not overwritten. Nothing is added once a technician is signed in.
        if (!online && !technician_signed_in() && login_page_->status()->text().isEmpty()) {
            login_page_->show_message(QStringLiteral("Aguardando o servidor para entrar…"));
        }
    }
}

// ---- rail ----

QPushButton* MainWindow::_rail_button(const QString& label, const QString& kind) {
    // Exclusivity is not automatic: which rail button is checked is set through
    // _set_rail_button_on. The two leading spaces separate the glyph from the label.
    auto* button = named_button(QStringLiteral("  ") + label, "RailButton", rail_);
    button->setCheckable(true);
    button->setAutoExclusive(false);
    button->setIconSize(QSize(17, 17));
    // Each glyph is drawn once in two theme colours. The lambda holds its own copies of both icons
    // and swaps them on toggled(), so every change of the checked state, by a click or by code,
    // updates the glyph.
    const QIcon off(rail_glyph(kind, theme::theme_color(theme::INK_2)));
    const QIcon on(rail_glyph(kind, theme::theme_color(theme::BLUE_INK)));
    button->setIcon(off);
    connect(button, &QPushButton::toggled, button,
            [button, off, on](bool checked) { button->setIcon(checked ? on : off); });
    return button;
}

QWidget* MainWindow::_build_rail() {
    auto* rail = new QFrame(this);
    // rail_ must be set before the buttons are made, because _rail_button parents each button to
    // rail_.
    rail_ = rail;
    rail->setObjectName(QStringLiteral("Rail"));
    rail->setFixedWidth(212);
    auto* column = new QVBoxLayout(rail);
    column->setContentsMargins(12, 14, 12, 12);
    column->setSpacing(2);

    rail_dashboard_button_ =
        _rail_button(QStringLiteral("Suporte remoto"), QStringLiteral("monitor"));
    // The dashboard is the first page shown, so its button starts checked and, through toggled(),
    // with the highlighted glyph.
    _set_rail_button_on(rail_dashboard_button_, true);
    connect(rail_dashboard_button_, &QPushButton::clicked, this, [this] { show_dashboard(); });
    column->addWidget(rail_dashboard_button_);

    rail_sessions_button_ = _rail_button(QStringLiteral("Sessões"), QStringLiteral("clock"));
    connect(rail_sessions_button_, &QPushButton::clicked, this, [this] { show_remote(); });
    column->addWidget(rail_sessions_button_);
    // In client builds the sessions button is still built but hidden. This keeps the pointer valid
    // for sync_rail, which uses it without a null check.
    if (!is_technician_build()) {
        rail_sessions_button_->hide();
    }
    column->addStretch(1);

    auto* user = new QFrame(rail);
    user->setObjectName(QStringLiteral("RailUser"));
    auto* user_row = new QHBoxLayout(user);
    user_row->setContentsMargins(4, 12, 4, 4);
    user_row->setSpacing(10);
    // At first the avatar's initials come from the full host name while the label shows the short
    // name. refresh_rail_user later sets both from the same label.
    rail_avatar_ = named_label(qs(device_initials(host_name())), "Avatar", user);
    rail_avatar_->setAlignment(Qt::AlignCenter);
    rail_avatar_->setFixedSize(30, 30);
    user_row->addWidget(rail_avatar_);
    auto* user_text = new QVBoxLayout();
    user_text->setSpacing(0);
    const QString short_name = short_host_name();
    rail_user_name_ = named_label(QString(), "RailUserName", user);
    // The name is cut to RAIL_NAME_WIDTH pixels with the label's own font metrics, and the tooltip
    // keeps the whole name.
    rail_user_name_->setText(
        rail_user_name_->fontMetrics().elidedText(short_name, Qt::ElideRight, RAIL_NAME_WIDTH));
    rail_user_name_->setToolTip(short_name);
    user_text->addWidget(rail_user_name_);
    rail_user_meta_ = named_label(qs(platform_label()), "RailUserMeta", user);
    user_text->addWidget(rail_user_meta_);
    user_row->addLayout(user_text, 1);
    column->addWidget(user);

    if (is_technician_build()) {
        // The sign-out button exists only in technician builds and starts hidden.
        // refresh_rail_user shows it while a technician is signed in, which is why that method
        // checks it for null.
        technician_signout_button_ = named_button(QStringLiteral("Sair do técnico"), "Ghost", rail);
        technician_signout_button_->hide();
        connect(technician_signout_button_, &QPushButton::clicked, this,
                [this] { _technician_sign_out(); });
        column->addWidget(technician_signout_button_);
    }
    return rail;
}

void MainWindow::_set_rail_button_on(QPushButton* button, bool on) {
    // setChecked is called only on a real change, so toggled() and its glyph swap never fire for a
    // state the button already has.
    if (button->isChecked() != on) {
        button->setChecked(on);  // swaps the glyph through toggled()
    }
}

void MainWindow::sync_rail() {
    // sync_rail can be called before the frame is built; it does nothing until the stack, rail and
    // status bar all exist.
    if (stack_ == nullptr || rail_ == nullptr || status_bar_ == nullptr) {
        return;
    }
    QWidget* current = stack_->currentWidget();
    // The null check matters: with no login page (client builds) and an empty stack, both pointers
    // would be null and would otherwise compare equal.
    const bool on_login = login_page_ != nullptr && current == login_page_;
    const bool immersive = sessions_page_ != nullptr && sessions_page_->immersive();
    // Full screen hides all three bands. The login page hides only the rail and the status bar,
    // keeping the title bar and its badges.
    title_bar_->setVisible(!immersive);
    rail_->setVisible(!on_login && !immersive);
    status_bar_->setVisible(!on_login && !immersive);
    const bool on_sessions = current == sessions_page_;
    _set_rail_button_on(rail_sessions_button_, on_sessions);
    // Every page except the sessions page lights the dashboard button, the login page included.
    _set_rail_button_on(rail_dashboard_button_, !on_sessions);
    // The button stays enabled while already on the sessions page, so it does not grey out under
    // the user when the last session closes. With zero sessions on the dashboard, it is disabled.
    rail_sessions_button_->setEnabled(open_session_count() > 0 || on_sessions);
}

void MainWindow::refresh_rail_user() {
    // Client builds always show the computer's own short name and platform. A signed-in technician
    // instead shows as the technician's label, with meta "Técnico · " followed by the platform
    // label.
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
    // The initials follow whichever label is shown, so signing in or out also changes the avatar.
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
    // The desktop this computer shares, named in the status bar; what it cannot offer, in plain
    // words, in a band of its own above it, where a sentence is never cut short.
    const DesktopBackend desktop = detect_desktop_backend();
    QStringList notices;
    if (!desktop.limitation.empty()) {
        notices << qs(desktop.limitation);
    }
    // "xcb" is Qt's X11 platform, so this is true under Xwayland as well as on a plain X server.
    const bool on_x11 = QGuiApplication::platformName() == QStringLiteral("xcb");
    const bool places = compositor_places_windows();
    // A wlroots compositor that places nothing shows the panel through a layer surface, which
    // stands where it asks, when it offers one.
    panel_on_layer_ = desktop.layer_shell && !places && !on_x11;
    if (panel_on_layer_) {
        log_info("ui", "", "área de trabalho " + desktop.label +
                               ": o painel de acesso aparece numa camada no canto da tela");
    } else if (panel_place_unknown(desktop.kind, on_x11, places)) {
        // Only as an X11 window (Xwayland) does the panel know where it stands here.
        panel_place_known_ = false;
        notices << QStringLiteral("Nesta área de trabalho o técnico vê o painel de acesso.");
        log_warning("ui", "",
                    "área de trabalho " + desktop.label +
                        " sem X11 (Xwayland): o painel de acesso aparece na imagem do técnico");
    } else if (on_x11 && panel_place_unknown(desktop.kind, false, places)) {
        // The X server's coordinates are the desktop's own only on an unscaled desktop.
        const QScreen* screen = QGuiApplication::primaryScreen();
        // A ratio of 1.0 means an unscaled desktop. At 2.0 (200 %), X coordinates no longer match
        // the desktop's own, so the panel's place is marked unknown. With no primary screen,
        // nothing is flagged.
        if (screen != nullptr && screen->devicePixelRatio() != 1.0) {
            panel_place_known_ = false;
            notices << QStringLiteral(
                "Nesta área de trabalho com escala o técnico pode ver o painel de acesso.");
            log_warning("ui", "",
                        "área de trabalho " + desktop.label + " com escala " +
                            std::to_string(screen->devicePixelRatio()) +
                            ": o lugar do painel de acesso na imagem do técnico é desconhecido");
        }
    }
    // The tray was asked for in the options but not built, meaning no system tray was found. This
    // relies on the tray being built before the status bar.
    if (options_.tray && tray_ == nullptr) {
        // Without a tray, closing the window cannot leave the program running behind it.
        notices << QStringLiteral("Sem bandeja do sistema: fechar a janela encerra o Ondalume.");
    }
    // The notices are joined into one word-wrapped band. It is parented to the window rather than
    // the bar so it can sit above it, and it is hidden when there is nothing to say.
    desktop_notice_ = named_label(notices.join(QLatin1Char(' ')), "DesktopNotice", this);
    desktop_notice_->setWordWrap(true);
    desktop_notice_->setVisible(!notices.isEmpty());
    const QString desktop_text = qs(desktop.label);
    desktop_label_ = named_label(desktop_text, "FooterDesktop", bar);
    row->addWidget(desktop_label_);
    row->addWidget(
        named_label(qs(APP_NAME) + QLatin1Char(' ') + qs(APP_VERSION), "FooterVersion", bar));
    // The callbacks capture `this` and query the window each time they run, so the controller sees
    // the current settings and session state. The bridge and the task runner must already exist.
    UpdatesSetup updates;
    updates.data_dir = data_dir_;
    updates.role = std::string(role_name(role_));
    updates.first_check = options_.first_update_check;
    updates.retry = options_.update_retry;
    updates.settings = [this] { return _update_settings(); };
    updates.busy = [this] { return _session_in_progress(); };
    updates.quit_for_installer = [this] { _quit_for_installer(); };
    // The controller owns its update and rollback buttons; the status bar only lays them out.
    updates_ = new UpdatesController(std::move(updates), *bridge_, tasks_, this, bar);
    row->addWidget(updates_->update_button());
    row->addWidget(updates_->rollback_button());
    return bar;
}

void MainWindow::set_incoming_count(int count) {
    // The count is kept for incoming_count(). The activity label copies the dashboard's own
    // wording, so both show the same text.
    incoming_count_ = count;
    dashboard_->set_incoming_count(count);
    activity_label_->setText(QStringLiteral("●  ") + dashboard_->incoming_label()->text());
}

void MainWindow::set_new_code(const QString& code) {
    // The code is stored as UTF-8, and that is what current_pin() returns.
    current_pin_ = utf8(code);
    dashboard_->set_code(current_pin_);
}

}  // namespace ondalume
