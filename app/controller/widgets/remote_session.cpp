/*
 * Builds and runs one remote-control session panel. The panel holds a two-row toolbar, a reconnect
 * banner, a scroll area holding the RemoteScreen, an optional chat column, a one-line transfer
 * summary, a status row, and a floating overlay for full screen. The constructor builds the
 * widgets, creates the SessionEngine with bridge_->events(), connects the screen's input signals
 * to outgoing messages and the bridge's signals to the _on_* reactions, and only then starts the
 * engine. Frames are kept in last_image_ and redrawn by _draw_frame whenever a watched size, the
 * view mode or the chat column changes. Two flags, compact_ for a split-view tile and immersive_
 * for full screen, decide through _apply_look which parts are shown.
 */
#include "app/controller/widgets/remote_session.hpp"

#include <algorithm>
#include <filesystem>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include "app/controller/widgets/engine_retirement.hpp"
#include "app/controller/widgets/remote_file_browser.hpp"
#include "app/controller/widgets/remote_screen.hpp"
#include "app/controller/widgets/session_bridge.hpp"
#include "app/controller/widgets/view_settings.hpp"
#include "protocol/messages.hpp"
#include "protocol/text.hpp"

namespace ondalume {
namespace {

// After this long without the pointer over it, the full-screen overlay hides. _overlay_timeout
// keeps restarting the timer while the pointer is still on the overlay.
constexpr int OVERLAY_HIDE_MS = 2500;
constexpr int OVERLAY_TOP = 8;
// Measured in panel coordinates. In immersive mode the panel has no margins, so this is the top
// edge of the picture.
constexpr int OVERLAY_TRIGGER = 6;  // pointer this close to the panel's top shows the overlay
constexpr int SCREEN_MIN_HEIGHT = 420;
// Used for a split-view tile instead of SCREEN_MIN_HEIGHT, so that several sessions fit side by
// side.
constexpr int SCREEN_MIN_HEIGHT_COMPACT = 180;
constexpr int TITLE_MIN_WIDTH = 60;
// How long a tile of the split view keeps a finished transfer's last words on show.
constexpr int TRANSFER_LINE_LINGER_MS = 8000;
constexpr const char* IMMERSIVE_VIEWPORT_STYLE = "QScrollArea { background:#1B1F1F; border:none; }";

QString qtext(const std::string& text) {
    // The length is passed explicitly, so bytes after an embedded zero are kept and no terminator
    // is looked for.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// Qt style sheets are not re-evaluated by themselves after an objectName or dynamic property
// changes. Without this step the "online" title and the "unread" chat button would keep their old
// look.
void restyle(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// The control keeps the width its text needs; the row's stretch and the title give way instead.
void fixed_width(QWidget* widget) {
    widget->setSizePolicy(QSizePolicy::Fixed, widget->sizePolicy().verticalPolicy());
}

QPushButton* pointing_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel* muted_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("Muted"));
    return label;
}

QString monitor_text(const MonitorRecord& monitor) {
    // A monitor without a label is named by its id, for example "Tela 2".
    return monitor.label.empty() ? QStringLiteral("Tela ") + QString::number(monitor.id)
                                 : qtext(monitor.label);
}

QString monitor_tooltip(const MonitorRecord& monitor) {
    // Negative sizes are shown as 0.
    QString text = QString::number(std::max(0, monitor.width)) + QStringLiteral(" × ") +
                   QString::number(std::max(0, monitor.height));
    if (monitor.primary) {
        text += QStringLiteral(" • principal");
    }
    return text;
}

void fill_choices(QComboBox* list, const QList<ViewChoice>& choices, const QString& current) {
    for (const auto& choice : choices) {
        list->addItem(choice.label, choice.key);
    }
    const int index = list->findData(current);
    // findData gives -1 when the stored key is not among the choices, and the list then falls back
    // to its first entry.
    list->setCurrentIndex(index >= 0 ? index : 0);
}

}  // namespace

RemoteSession::RemoteSession(PeerRecord peer, const std::string& host_id, const std::string& pin,
                             const DeviceIdentity& identity, const std::string& controller_name,
                             SessionCallbacks callbacks, SessionOptions options, QWidget* parent)
    : QWidget(parent), sid_(qtext(host_id)), bridge_(std::make_unique<SessionBridge>()) {
    const QString peer_name = qtext(peer.name);
    title_ = peer_name;
    // The view mode and quality come from stored settings, and the stored preset overrides
    // whatever options carried. Without an injected clock the throttle uses SystemClock.
    view_mode_ = load_view_mode();
    options.quality_preset = utf8(load_quality_preset());
    Clock& clock = options.clock != nullptr ? *options.clock : SystemClock::instance();
    throttle_ = std::make_unique<MoveThrottle>(clock, MOUSE_MOVE_INTERVAL);

    // The panel exists before the engine and before the signals are wired. The lambdas in
    // _wire_screen dereference engine_, and the bridge is connected before start() so that no
    // early event is emitted with nobody listening.
    _build_panel(peer_name);
    engine_ = std::make_unique<SessionEngine>(std::move(peer), host_id, pin, identity,
                                              controller_name, bridge_->events(),
                                              std::move(callbacks), std::move(options));
    _wire_screen();
    _wire_bridge();
    engine_->start();
}

RemoteSession::~RemoteSession() {
    // No event reaches this widget any more; the session ends and the worker is waited for
    // away from the GUI thread.
    engine_->detach_events();
    stop_clipboard_sync();
    // When the technician already ended the session, disconnect() is not called a second time.
    if (!engine_->user_disconnected()) {
        engine_->disconnect();
    }
    // Ownership of the engine moves to retire_engine, so engine_ is null from here on.
    retire_engine(std::move(engine_));
}

// ---- building the panel ----

void RemoteSession::_build_panel(const QString& peer_name) {
    // These margins and this spacing hold only until the first _apply_look call, which uses 14/10,
    // 8/6 or 0/0.
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(16, 16, 16, 16);
    layout_->setSpacing(12);

    toolbar_ = _build_toolbar(peer_name);
    layout_->addWidget(toolbar_);

    banner_ = new QLabel(this);
    banner_->setTextFormat(Qt::PlainText);
    banner_->setObjectName(QStringLiteral("ReconnectBanner"));
    banner_->setAlignment(Qt::AlignCenter);
    banner_->hide();
    layout_->addWidget(banner_);

    auto* centre = new QHBoxLayout();
    centre->setSpacing(10);
    // In "real" the scroll area does not resize the label, so the label can be larger than the
    // viewport and scroll. In the other modes the label always matches the viewport.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("RemoteViewport"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setAlignment(Qt::AlignCenter);
    scroll_->setWidgetResizable(view_mode_ != QLatin1String("real"));
    scroll_->setMinimumHeight(SCREEN_MIN_HEIGHT);
    // Created without a parent; setWidget below reparents it to the scroll area.
    screen_ = new RemoteScreen();
    // The picture never holds the viewport open: the scroll area sizes the label, not the
    // other way round.
    screen_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    scroll_->setWidget(screen_);
    centre->addWidget(scroll_, 1);
    chat_panel_ = _build_chat_panel();
    chat_panel_->hide();
    centre->addWidget(chat_panel_);
    layout_->addLayout(centre, 1);

    // In a tile of the split view the status line is folded away; a transfer still tells its
    // progress and its end here, in one line.
    transfer_line_ = new QLabel(this);
    transfer_line_->setTextFormat(Qt::PlainText);  // file names chosen on either computer
    transfer_line_->setObjectName(QStringLiteral("TransferLine"));
    transfer_line_->setMinimumWidth(1);
    transfer_line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    transfer_line_->hide();
    layout_->addWidget(transfer_line_);
    // While this single-shot timer runs, the finished transfer's text stays on show. Its timeout
    // calls _refresh_transfer_line again, which then finds no active transfer and hides the line.
    transfer_linger_ = new QTimer(this);
    transfer_linger_->setSingleShot(true);
    transfer_linger_->setInterval(TRANSFER_LINE_LINGER_MS);
    connect(transfer_linger_, &QTimer::timeout, this, &RemoteSession::_refresh_transfer_line);

    bottom_ = new QWidget(this);
    auto* bottom = new QHBoxLayout(bottom_);
    bottom->setContentsMargins(0, 0, 0, 0);
    status_label_ = muted_label(QStringLiteral("Inicializando conexão…"), bottom_);
    progress_ = new QProgressBar(bottom_);
    progress_->setRange(0, 100);
    progress_->setMaximumWidth(260);
    progress_->hide();
    bottom->addWidget(status_label_, 1);
    bottom->addWidget(progress_);
    layout_->addWidget(bottom_);

    // The overlay is a child of the panel but not part of the layout. _place_overlay moves it so
    // that it floats over the top of the picture.
    overlay_ = _build_overlay(peer_name);
    overlay_timer_ = new QTimer(this);
    overlay_timer_->setSingleShot(true);
    overlay_timer_->setInterval(OVERLAY_HIDE_MS);
    connect(overlay_timer_, &QTimer::timeout, this, &RemoteSession::_overlay_timeout);

    // eventFilter relies on these: screen resizes and mouse moves, transfer-line resizes, viewport
    // resizes, and the overlay's enter and leave. The title label's filter is installed in
    // _build_toolbar.
    screen_->installEventFilter(this);
    transfer_line_->installEventFilter(this);
    scroll_->viewport()->installEventFilter(this);
    overlay_->installEventFilter(this);
}

QWidget* RemoteSession::_build_toolbar(const QString& peer_name) {
    // Two rows, so that at the window's default width (and in a tile of the split view) every
    // control keeps its full text: the computer and its screens with the way out on the first,
    // the session's tools on the second. Only the title gives way, elided with its full text in
    // the tooltip.
    auto* bar = new QWidget(this);
    auto* rows = new QVBoxLayout(bar);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    auto* row = new QHBoxLayout();
    row->setSpacing(9);
    rows->addLayout(row);
    auto* tools = new QHBoxLayout();
    tools->setSpacing(9);
    rows->addLayout(tools);

    title_label_ = new QLabel(bar);
    title_label_->setTextFormat(Qt::PlainText);
    title_label_->setObjectName(QStringLiteral("SectionTitle"));
    title_label_->setMinimumWidth(TITLE_MIN_WIDTH);
    title_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title_label_->installEventFilter(this);
    // Going through _set_title_text keeps the full text in the tooltip and elides the visible text
    // to the label's width.
    _set_title_text(QStringLiteral("Conectando a ") + peer_name + QStringLiteral("…"));
    row->addWidget(title_label_, 1);

    monitor_bar_ = new QWidget(bar);
    monitor_layout_ = new QHBoxLayout(monitor_bar_);
    monitor_layout_->setContentsMargins(0, 0, 0, 0);
    monitor_layout_->addWidget(muted_label(QStringLiteral("Telas:"), monitor_bar_));
    monitor_bar_->hide();
    row->addWidget(monitor_bar_);

    disconnect_button_ = new QPushButton(QStringLiteral("Desconectar"), bar);
    disconnect_button_->setObjectName(QStringLiteral("Danger"));
    fixed_width(disconnect_button_);
    connect(disconnect_button_, &QPushButton::clicked, this, &RemoteSession::disconnect);
    row->addWidget(disconnect_button_);

    chat_toggle_ = pointing_button(QStringLiteral("Chat"), bar);
    chat_toggle_->setObjectName(QStringLiteral("ChatToggle"));
    chat_toggle_->setCheckable(true);
    chat_toggle_->setToolTip(
        QStringLiteral("Conversar por texto com quem está no computador remoto"));
    chat_toggle_->setProperty("unread", QStringLiteral("false"));
    fixed_width(chat_toggle_);
    connect(chat_toggle_, &QPushButton::toggled, this, &RemoteSession::_toggle_chat);
    tools->addWidget(chat_toggle_);

    view_list_ = new QComboBox(bar);
    view_list_->setToolTip(QStringLiteral("Como a tela remota ocupa a janela"));
    fill_choices(view_list_, view_choices(), view_mode_);
    // An item with empty data falls back to the default mode. set_view_mode resyncs this list with
    // its signals blocked, so this lambda does not run again.
    connect(view_list_, &QComboBox::currentIndexChanged, this, [this](int index) {
        const QString key = view_list_->itemData(index).toString();
        set_view_mode(key.isEmpty() ? default_view_mode() : key);
    });
    view_label_ = muted_label(QStringLiteral("Exibição:"), bar);
    tools->addWidget(view_label_);
    tools->addWidget(view_list_);

    quality_list_ = new QComboBox(bar);
    quality_list_->setToolTip(
        QStringLiteral("Automática: 1080p, adapta à rede.  Alta: 1440p.  Máxima: resolução "
                       "nativa, sem adaptação."));
    fill_choices(quality_list_, quality_choices(), load_quality_preset());
    connect(quality_list_, &QComboBox::currentIndexChanged, this, [this](int index) {
        const QString key = quality_list_->itemData(index).toString();
        set_quality_preset(key.isEmpty() ? default_quality_key() : key);
    });
    quality_label_ = muted_label(QStringLiteral("Qualidade:"), bar);
    tools->addWidget(quality_label_);
    tools->addWidget(quality_list_);
    tools->addStretch(1);

    send_button_ = new QPushButton(QStringLiteral("Enviar arquivo"), bar);
    // Sending and receiving stay disabled until _on_connected, and are disabled again in
    // _on_disconnected.
    send_button_->setEnabled(false);
    fixed_width(send_button_);
    connect(send_button_, &QPushButton::clicked, this, &RemoteSession::choose_files);
    tools->addWidget(send_button_);

    receive_button_ = new QPushButton(QStringLiteral("Receber arquivo"), bar);
    receive_button_->setToolTip(
        QStringLiteral("Abrir as pastas do computador remoto e escolher o que baixar"));
    receive_button_->setEnabled(false);
    fixed_width(receive_button_);
    connect(receive_button_, &QPushButton::clicked, this, &RemoteSession::request_file);
    tools->addWidget(receive_button_);

    for (QComboBox* list : {view_list_, quality_list_}) {
        // As wide as the longest choice, never squeezed below it.
        list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        fixed_width(list);
    }
    return bar;
}

QWidget* RemoteSession::_build_chat_panel() {
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("ChatPanel"));
    // A fixed width, so opening the chat narrows only the picture. _toggle_chat redraws for the
    // new width.
    panel->setFixedWidth(280);
    auto* column = new QVBoxLayout(panel);
    auto* title = new QLabel(QStringLiteral("Chat com o cliente"), panel);
    title->setObjectName(QStringLiteral("ChatTitle"));
    column->addWidget(title);
    chat_log_ = new QTextEdit(panel);
    chat_log_->setObjectName(QStringLiteral("ChatLog"));
    chat_log_->setReadOnly(true);
    column->addWidget(chat_log_, 1);
    chat_input_ = new QLineEdit(panel);
    chat_input_->setObjectName(QStringLiteral("ChatInput"));
    chat_input_->setPlaceholderText(QStringLiteral("Escreva e pressione Enter"));
    // Limits the number of characters typed. outgoing_chat still decides on send whether the text
    // goes out.
    chat_input_->setMaxLength(static_cast<int>(CHAT_MAX));
    connect(chat_input_, &QLineEdit::returnPressed, this, &RemoteSession::_send_chat);
    column->addWidget(chat_input_);
    return panel;
}

QFrame* RemoteSession::_build_overlay(const QString& peer_name) {
    auto* overlay = new QFrame(this);
    overlay->setObjectName(QStringLiteral("Overlay"));
    auto* row = new QHBoxLayout(overlay);
    row->setSpacing(8);

    overlay_title_ =
        new QLabel(peer_name.isEmpty() ? QStringLiteral("Sessão") : peer_name, overlay);
    overlay_title_->setTextFormat(Qt::PlainText);
    row->addWidget(overlay_title_);

    auto* leave = pointing_button(QStringLiteral("Sair da tela cheia"), overlay);
    leave->setToolTip(QString::fromLatin1(LOCAL_CHORD_TEXT));
    connect(leave, &QPushButton::clicked, this, &RemoteSession::fullscreenExitRequested);
    row->addWidget(leave);

    overlay_monitors_ = new QComboBox(overlay);
    overlay_monitors_->setCursor(Qt::PointingHandCursor);
    overlay_monitors_->hide();
    connect(overlay_monitors_, &QComboBox::currentIndexChanged, this, [this](int index) {
        const int id = overlay_monitors_->itemData(index).toInt();
        // Index -1 occurs when the list is emptied, and the id check avoids asking the engine for
        // the monitor already shown.
        if (index >= 0 && id != current_monitor_) {
            select_monitor(id);
        }
    });
    row->addWidget(overlay_monitors_);

    overlay_chat_ = pointing_button(QStringLiteral("Chat"), overlay);
    overlay_chat_->setCheckable(true);
    // The overlay button drives the toolbar button. _toggle_chat then sets the overlay button back
    // with its signals blocked, so the two never toggle each other in a loop.
    connect(overlay_chat_, &QPushButton::toggled, chat_toggle_, &QPushButton::setChecked);
    row->addWidget(overlay_chat_);

    auto* send = pointing_button(QStringLiteral("Enviar arquivo"), overlay);
    connect(send, &QPushButton::clicked, this, &RemoteSession::choose_files);
    row->addWidget(send);

    auto* end = pointing_button(QStringLiteral("Desconectar"), overlay);
    end->setObjectName(QStringLiteral("OverlayDanger"));
    connect(end, &QPushButton::clicked, this, &RemoteSession::disconnect);
    row->addWidget(end);

    overlay->hide();
    return overlay;
}

void RemoteSession::_wire_screen() {
    connect(screen_, &RemoteScreen::mouseMoveRemote, this, &RemoteSession::_mouse_move);
    connect(screen_, &RemoteScreen::mouseButtonRemote, this, &RemoteSession::_mouse_button);
    // Wheel steps and keys go straight to the engine. Only pointer moves pass through the
    // throttle, in _mouse_move.
    connect(screen_, &RemoteScreen::wheelRemote, this,
            [this](int delta) { engine_->_safe_send(make_scroll(delta)); });
    connect(screen_, &RemoteScreen::keyDownRemote, this,
            [this](const QString& key) { engine_->_safe_send(make_key_down(utf8(key))); });
    connect(screen_, &RemoteScreen::keyUpRemote, this,
            [this](const QString& key) { engine_->_safe_send(make_key_up(utf8(key))); });
    connect(screen_, &RemoteScreen::filesDropped, this, &RemoteSession::send_files);
}

void RemoteSession::_wire_bridge() {
    SessionBridge* b = bridge_.get();
    connect(b, &SessionBridge::connected, this, &RemoteSession::_on_connected);
    connect(b, &SessionBridge::monitors_changed, this, &RemoteSession::_on_monitors_changed);
    connect(b, &SessionBridge::failed, this, &RemoteSession::_on_failed);
    connect(b, &SessionBridge::frame, this, &RemoteSession::_on_frame);
    connect(b, &SessionBridge::status, this, &RemoteSession::_on_status);
    connect(b, &SessionBridge::notify, this, &RemoteSession::_on_notify);
    connect(b, &SessionBridge::disconnected, this, &RemoteSession::_on_disconnected);
    connect(b, &SessionBridge::progress, this, &RemoteSession::_on_progress);
    // The host pointer's position goes straight to the screen, and a negative position hides the
    // arrow.
    connect(b, &SessionBridge::cursor, screen_, &RemoteScreen::set_remote_cursor);
    connect(b, &SessionBridge::reconnecting, this, &RemoteSession::_on_reconnecting);
    connect(b, &SessionBridge::chat, this, &RemoteSession::_on_chat);
    connect(b, &SessionBridge::clipboard, this, &RemoteSession::_on_clipboard);
    connect(b, &SessionBridge::dir_listing, this, &RemoteSession::_on_dir_listing);
    connect(b, &SessionBridge::dir_error, this, &RemoteSession::_on_dir_error);
}

// ---- bridge reactions ----

void RemoteSession::_on_connected(const QString& host_name, const QString& address) {
    // Clipboard sync starts only when the host offers "clipboard", and start_clipboard_sync
    // returns early when sync is already running.
    start_clipboard_sync();
    title_ = host_name;
    overlay_title_->setText(host_name);
    _set_title_text(QStringLiteral("●  ") + host_name + QStringLiteral("  •  ") + address);
    // A new objectName selects a different style sheet rule, so restyle must follow.
    title_label_->setObjectName(QStringLiteral("SessionTitleOnline"));
    restyle(title_label_);
    status_label_->setText(qtext(STATUS_CONNECTED));
    _set_file_buttons(true);
    // Gives the screen the focus, so typing goes to the remote computer at once.
    screen_->setFocus(Qt::OtherFocusReason);
    emit titleChanged(host_name);
    _set_state(QStringLiteral("connected"));
}

void RemoteSession::_on_monitors_changed(const std::vector<MonitorRecord>& monitors, int selected) {
    // An empty list keeps the monitors already known, and only the selection changes. A selection
    // below 1 counts as monitor 1.
    if (!monitors.empty()) {
        monitors_ = monitors;
    }
    current_monitor_ = std::max(1, selected);
    _rebuild_monitor_bar();
}

void RemoteSession::_rebuild_monitor_bar() {
    // Everything after the "Telas:" label goes; one checkable button per monitor follows.
    while (monitor_layout_->count() > 1) {
        // Always takes index 1, so the "Telas:" label at index 0 stays while each later item is
        // removed in turn.
        QLayoutItem* item = monitor_layout_->takeAt(1);
        if (QWidget* widget = item->widget()) {
            // Hiding removes the button from view at once. deleteLater frees it when control
            // returns to the event loop.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
        const MonitorRecord& monitor = monitors_[i];
        // A monitor without a positive id takes its 1-based position in the list. For example, a
        // second entry with id 0 becomes 2.
        const int id = monitor.id > 0 ? monitor.id : static_cast<int>(i) + 1;
        auto* button = pointing_button(monitor_text(monitor), monitor_bar_);
        button->setObjectName(QStringLiteral("MonitorButton"));
        button->setCheckable(true);
        button->setProperty("monitorId", id);
        button->setChecked(id == current_monitor_);
        button->setToolTip(monitor_tooltip(monitor));
        connect(button, &QPushButton::clicked, this, [this, id] { select_monitor(id); });
        monitor_layout_->addWidget(button);
    }
    // With a single monitor there is nothing to switch, so the bar and the overlay list stay
    // hidden.
    const bool several = monitors_.size() > 1;
    monitor_bar_->setVisible(several);

    // While this blocker lives, clearing and refilling the list fires no currentIndexChanged, so
    // the lambda connected in _build_overlay does not call select_monitor.
    const QSignalBlocker block(overlay_monitors_);
    overlay_monitors_->clear();
    int current_index = 0;
    for (const auto& monitor : monitors_) {
        const int id = monitor.id > 0 ? monitor.id : 1;
        overlay_monitors_->addItem(monitor_text(monitor), id);
        if (id == current_monitor_) {
            current_index = overlay_monitors_->count() - 1;
        }
    }
    overlay_monitors_->setCurrentIndex(overlay_monitors_->count() > 0 ? current_index : -1);
    overlay_monitors_->setVisible(several);
    // The overlay's width changes with the list's visibility, so a visible overlay is re-centred.
    if (overlay_->isVisible()) {
        _place_overlay();
    }
}

void RemoteSession::_on_failed(const QString& message) {
    status_label_->setText(qtext(STATUS_FAILED) + message);
    screen_->clear();
    screen_->setText(QStringLiteral("Não foi possível conectar.\n\n") + message);
    // Only the caption changes; the button still calls disconnect, which emits closed.
    disconnect_button_->setText(QStringLiteral("Fechar aba"));
    _set_state(QStringLiteral("failed"));
}

void RemoteSession::_on_frame(const QImage& image) {
    // The last frame is kept, so resizes and mode changes can redraw without waiting for the next
    // frame.
    last_image_ = image;
    _draw_frame();
    if (engine_->frame_shown()) {
        // QImage::copy gives the receiver its own pixels, not shared with last_image_. A preview
        // is emitted only while engine_->frame_shown() is true.
        emit previewReady(sid_, image.copy());
    }
}

void RemoteSession::_on_status(const QString& text) {
    status_label_->setText(text);
    // The transfer line repeats the status text, so while a transfer is running or lingering it is
    // rebuilt on every status change.
    if (transfer_percent_ >= 0 || transfer_linger_->isActive()) {
        _refresh_transfer_line();
    }
}

void RemoteSession::_on_notify(const QString& title, const QString& text) {
    // A non-modal box that deletes itself when closed, so several notices can stack up without
    // blocking the session.
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void RemoteSession::_on_disconnected() {
    stop_clipboard_sync();
    if (browser_) {
        browser_->close();  // its requests would go nowhere
    }
    banner_->hide();
    _set_file_buttons(false);
    // The status text comes from the engine, which decides how the session ended.
    status_label_->setText(qtext(engine_->disconnected_status()));
    disconnect_button_->setText(QStringLiteral("Fechar aba"));
    _set_state(QStringLiteral("disconnected"));
}

void RemoteSession::_on_progress(int percent) {
    // A negative percent marks the end of a transfer.
    if (percent < 0) {
        progress_->hide();
        // The transfer is over: its last status (sent, received or failed) stays a while.
        transfer_percent_ = -1;
        transfer_linger_->start();
        _refresh_transfer_line();
        return;
    }
    // Values are clamped, so 120 shows as 100 and -0 as 0. A new transfer cancels the linger of
    // the previous one.
    transfer_percent_ = std::clamp(percent, 0, 100);
    transfer_linger_->stop();
    progress_->setValue(transfer_percent_);
    progress_->show();
    _refresh_transfer_line();
}

void RemoteSession::_refresh_transfer_line() {
    const bool active = transfer_percent_ >= 0 || transfer_linger_->isActive();
    QString text = status_label_->text();
    // For example, the status "Enviando x.pdf" at 42 becomes "Enviando x.pdf  42 %". In the linger
    // phase only the status text remains.
    if (transfer_percent_ >= 0) {
        text += QStringLiteral("  ") + QString::number(transfer_percent_) + QStringLiteral(" %");
    }
    transfer_text_ = active ? text : QString();
    transfer_line_->setToolTip(transfer_text_);
    _fit_transfer_line();
    // The line shows only in a tile (compact_) outside full screen, where the status row is
    // hidden. transfer_text_ is still kept up to date in other looks.
    transfer_line_->setVisible(active && compact_ && !immersive_);
}

void RemoteSession::_fit_transfer_line() {
    const int width = std::max(1, transfer_line_->width());
    // Eliding in the middle keeps both the start of the status and the percentage at the end in
    // view. The width is at least 1, so a label not yet laid out still gets text.
    transfer_line_->setText(
        transfer_line_->fontMetrics().elidedText(transfer_text_, Qt::ElideMiddle, width));
}

void RemoteSession::_set_title_text(const QString& text) {
    title_text_ = text;
    title_label_->setToolTip(text);
    _fit_title();
}

void RemoteSession::_fit_title() {
    const int width = std::max(1, title_label_->width());
    // Elided on the right, using the width the label currently has; eventFilter calls this again
    // on each resize.
    title_label_->setText(
        title_label_->fontMetrics().elidedText(title_text_, Qt::ElideRight, width));
}

void RemoteSession::_on_reconnecting(bool active, const QString& text) {
    banner_->setText(text);
    banner_->setVisible(active);
    // The status line is only overwritten while reconnecting. When the banner goes away, the
    // status keeps the last reconnect text until the next status arrives.
    if (active) {
        status_label_->setText(text);
    }
}

void RemoteSession::_on_dir_listing(const DirListing& listing) {
    // Listings and errors that arrive after the browser has closed are dropped.
    if (browser_) {
        browser_->show_listing(listing);
    }
}

void RemoteSession::_on_dir_error(const QString& message) {
    if (browser_) {
        // An empty error message is replaced by DIR_OPEN_FAILED, so the browser's status line
        // never goes blank.
        browser_->show_error(message.isEmpty() ? qtext(std::string(DIR_OPEN_FAILED)) : message);
    }
}

void RemoteSession::_set_state(const QString& state) {
    // set_compact_mode reads the stored state to choose the disconnect button's caption.
    state_ = state;
    emit stateChanged(state);
}

void RemoteSession::_set_file_buttons(bool enabled) {
    send_button_->setEnabled(enabled);
    receive_button_->setEnabled(enabled);
}

// ---- drawing ----

void RemoteSession::_draw_frame() {
    // setMinimumSize, resize and setPixmap can cause Resize events that reach eventFilter, which
    // calls this again. The drawing_ flag makes those nested calls return at once.
    if (last_image_.isNull() || drawing_) {
        return;
    }
    drawing_ = true;
    qreal ratio = screen_->devicePixelRatioF();
    if (ratio <= 0) {
        ratio = 1.0;
    }
    PicturePlacement placement;
    QPixmap pixmap;
    if (view_mode_ == QLatin1String("real")) {
        placement =
            place_picture(view_mode_, scroll_->viewport()->size(), last_image_.size(), ratio);
        pixmap = QPixmap::fromImage(last_image_);
        screen_->setMinimumSize(placement.shown);
        screen_->resize(placement.area);
        placement.area = screen_->size();
        // The origin is recomputed from the real label size. For example, an 800x600 viewport with
        // a 1920x1080 picture at ratio 1 gives an area of 1920x1080 and an origin of (0, 0).
        placement.origin = QPoint((placement.area.width() - placement.shown.width()) / 2,
                                  (placement.area.height() - placement.shown.height()) / 2);
    } else {
        placement = place_picture(view_mode_, screen_->size(), last_image_.size(), ratio);
        pixmap = QPixmap::fromImage(
            last_image_.scaled(placement.scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    // With this ratio set, the label draws the pixmap at its logical size. For example, 1600x900
    // device pixels at ratio 2 cover 800x450.
    pixmap.setDevicePixelRatio(ratio);
    screen_->setPixmap(pixmap);
    // Coordinates are converted with the engine's remote size, not the frame's pixel size, so they
    // come out in the remote monitor's pixels.
    const Size remote = engine_->remote_size();
    screen_->set_remote_size(remote.width, remote.height);
    screen_->set_draw_rect(QRect(placement.origin, placement.shown));
    drawing_ = false;
}

void RemoteSession::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The overlay is re-centred only when it is actually visible in immersive mode.
    _draw_frame();
    if (immersive_ && overlay_->isVisible()) {
        _place_overlay();
    }
}

bool RemoteSession::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Resize && watched == title_label_) {
        _fit_title();
    } else if (type == QEvent::Resize && watched == transfer_line_) {
        _fit_transfer_line();
    } else if (type == QEvent::Resize) {
        // The picture follows the area it is drawn in: the label in "fit" and "stretch", the
        // viewport in "real" (where the label's own size is set by drawing).
        const bool real = view_mode_ == QLatin1String("real");
        // Only the size the picture depends on triggers a redraw. In "real", resizing the label
        // itself would only echo _draw_frame's own resize.
        if ((watched == screen_ && !real) || (watched == scroll_->viewport() && real)) {
            _draw_frame();
        }
    } else if (watched == screen_ && type == QEvent::MouseMove && immersive_) {
        const auto* move = static_cast<QMouseEvent*>(event);
        // The position is mapped into panel coordinates, so the trigger band is measured from the
        // panel's top.
        const QPoint local = screen_->mapTo(this, move->position().toPoint());
        if (local.y() <= OVERLAY_TRIGGER) {
            _show_overlay();
        }
    } else if (watched == overlay_ && type == QEvent::Enter) {
        // The overlay stays up while the pointer rests on it, and the countdown restarts when the
        // pointer leaves.
        overlay_timer_->stop();
    } else if (watched == overlay_ && type == QEvent::Leave) {
        if (overlay_->isVisible()) {
            overlay_timer_->start();
        }
    }
    // No event is consumed here; the watched widgets still receive every event.
    return QWidget::eventFilter(watched, event);
}

// ---- input ----

void RemoteSession::_mouse_move(int x, int y) {
    // Moves the throttle does not admit are dropped, not queued, so a fast drag sends a
    // thinned-out path.
    if (throttle_->admit()) {
        engine_->_safe_send(make_mouse_move(x, y));
    }
}

void RemoteSession::_mouse_button(int x, int y, const QString& button, bool pressed) {
    const std::string which = utf8(button);
    // Button presses and releases bypass the throttle, so none is lost.
    engine_->_safe_send(pressed ? make_mouse_down(x, y, which) : make_mouse_up(x, y, which));
}

// ---- choices ----

void RemoteSession::set_view_mode(const QString& mode) {
    // view_mode_ is read back from storage rather than taken from the argument, so the list and
    // the drawing follow whatever store and load keep.
    store_view_mode(mode);
    view_mode_ = load_view_mode();
    {
        const QSignalBlocker block(view_list_);
        // The list is synced with its signals blocked, so its lambda does not call set_view_mode
        // again. An unknown key selects the first entry.
        view_list_->setCurrentIndex(std::max(0, view_list_->findData(view_mode_)));
    }
    const bool resizable = view_mode_ != QLatin1String("real");
    scroll_->setWidgetResizable(resizable);
    // When leaving "real", the minimum size _draw_frame set from the picture is cleared, and the
    // label is fitted to the viewport again.
    if (resizable) {
        screen_->setMinimumSize(0, 0);
        screen_->resize(scroll_->viewport()->size());
    }
    _draw_frame();
}

void RemoteSession::set_quality_preset(const QString& preset) {
    store_quality_preset(preset);
    const QString stored = load_quality_preset();
    {
        const QSignalBlocker block(quality_list_);
        quality_list_->setCurrentIndex(std::max(0, quality_list_->findData(stored)));
    }
    // The engine gets the value read back from storage, the same one the list shows.
    engine_->set_quality_preset(utf8(stored));
}

void RemoteSession::select_monitor(int monitor_id) {
    // When the engine refuses the monitor, the buttons keep their previous checked state.
    if (!engine_->select_monitor(monitor_id)) {
        return;
    }
    current_monitor_ = monitor_id;
    for (auto* button : monitor_bar_->findChildren<QPushButton*>()) {
        button->setChecked(button->property("monitorId").toInt() == monitor_id);
    }
}

// ---- disconnecting ----

void RemoteSession::disconnect() {
    // This is also the action of the "Fechar" and "Fechar aba" captions: the owner reacts to
    // closed(this) whatever the session's state.
    engine_->disconnect();
    if (browser_) {
        browser_->close();
    }
    stop_clipboard_sync();
    emit closed(this);
}

// ---- chat ----

void RemoteSession::_toggle_chat(bool on) {
    // In a tile the chat stays hidden even when toggled on, and its unread count keeps growing.
    chat_panel_->setVisible(on && !compact_);
    {
        const QSignalBlocker block(overlay_chat_);
        overlay_chat_->setChecked(on);
    }
    // A tile of the split view has no room for the chat: its lines stay unread until the
    // session has a tab again.
    if (on && !compact_) {
        chat_unread_ = 0;
        _refresh_chat_toggle();
        chat_input_->setFocus(Qt::OtherFocusReason);
    }
    _draw_frame();
}

void RemoteSession::_refresh_chat_toggle() {
    // The caption shows the unread count, for example "Chat (3)". The "unread" property lets the
    // style sheet highlight the button, and restyle applies it.
    chat_toggle_->setText(chat_unread_ > 0 ? QStringLiteral("Chat (") +
                                                 QString::number(chat_unread_) + QStringLiteral(")")
                                           : QStringLiteral("Chat"));
    chat_toggle_->setProperty("unread",
                              chat_unread_ > 0 ? QStringLiteral("true") : QStringLiteral("false"));
    restyle(chat_toggle_);
}

void RemoteSession::_log_chat(const QString& sender, const QString& text) {
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm"));
    // chat_log_ interprets appended text as rich text, so the sender and the message are escaped;
    // only the timestamp span and the bold sender are markup.
    chat_log_->append(QStringLiteral("<span style=\"color:#7A8492\">") + stamp +
                      QStringLiteral("</span> <b>") + sender.toHtmlEscaped() +
                      QStringLiteral(":</b> ") + text.toHtmlEscaped());
}

void RemoteSession::_send_chat() {
    const auto text = outgoing_chat(utf8(chat_input_->text()));
    // When outgoing_chat rejects the text or the session is offline, the input keeps its text so
    // nothing typed is lost.
    if (!text || !engine_->connected()) {
        return;
    }
    engine_->_safe_send(make_chat(*text));
    _log_chat(QStringLiteral("Você"), qtext(*text));
    chat_input_->clear();
}

void RemoteSession::_on_chat(const QString& text) {
    _log_chat(QStringLiteral("Cliente"), text);
    // A line counts as unread when the chat column is closed or cannot show in a tile.
    if (!chat_toggle_->isChecked() || compact_) {
        ++chat_unread_;
        _refresh_chat_toggle();
    }
}

// ---- clipboard ----

void RemoteSession::start_clipboard_sync() {
    // The flag keeps exactly one dataChanged connection, whatever the number of calls. Sync runs
    // only when the host offers "clipboard".
    if (clipboard_watching_ || !engine_->host_offers("clipboard")) {
        return;
    }
    // The connection handle is kept so that stop_clipboard_sync removes this connection alone.
    clipboard_connection_ = connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
                                    &RemoteSession::_local_clipboard_changed);
    clipboard_watching_ = true;
}

void RemoteSession::stop_clipboard_sync() {
    if (!clipboard_watching_) {
        return;
    }
    QObject::disconnect(clipboard_connection_);
    clipboard_watching_ = false;
}

void RemoteSession::_local_clipboard_changed() {
    // Nothing is sent while clipboard_selected_ is unset.
    if (!engine_->connected() || !clipboard_selected_) {
        return;
    }
    const QString text = QGuiApplication::clipboard()->text();
    // Skipping the text last received from the host stops an echo: setting the clipboard in
    // _on_clipboard raises dataChanged again. Skipping the text last sent stops repeats.
    if (text.isEmpty() || text == clipboard_from_host_ || text == clipboard_sent_) {
        return;
    }
    const std::string bytes = utf8(text);
    if (!clipboard_sendable(bytes)) {
        return;
    }
    clipboard_sent_ = text;
    engine_->_safe_send(make_clipboard(bytes));
}

void RemoteSession::_on_clipboard(const QString& text) {
    if (!clipboard_selected_) {
        return;  // copied on a computer in the background: not the technician's intent
    }
    // This is stored before setText, so the dataChanged that setText raises finds a matching text
    // and sends nothing back.
    clipboard_from_host_ = text;
    QGuiApplication::clipboard()->setText(text);
}

// ---- files ----

void RemoteSession::choose_files() {
    // A non-modal dialog that deletes itself, so the session keeps streaming while files are
    // chosen.
    auto* dialog = new QFileDialog(this, QStringLiteral("Enviar arquivos"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::filesSelected, this, &RemoteSession::send_files);
    dialog->open();
}

void RemoteSession::send_files(const QStringList& paths) {
    std::vector<std::filesystem::path> files;
    for (const QString& path : paths) {
        // encodeName gives the local file-name encoding, so std::filesystem::path gets the bytes
        // the operating system uses for that path.
        files.emplace_back(QFile::encodeName(path).toStdString());
    }
    // Only a not_connected result produces a message here.
    if (engine_->send_files(files) == SendFilesResult::not_connected) {
        _warn_not_connected();
    }
}

void RemoteSession::request_file() {
    // A host without "filebrowser" falls back to request_remote_pick.
    if (engine_->host_offers("filebrowser")) {
        open_file_browser();
    } else {
        engine_->request_remote_pick();
    }
}

void RemoteSession::open_file_browser() {
    if (!engine_->connected()) {
        _warn_not_connected();
        return;
    }
    // One browser is reused while it is open, and the start view is requested only when a new one
    // is created.
    if (!browser_) {
        QString name = qtext(engine_->host_name());
        if (name.isEmpty()) {
            name = QStringLiteral("computador remoto");
        }
        browser_ = new RemoteFileBrowser(name, this);
        connect(browser_, &RemoteFileBrowser::listRequested, this,
                [this](const QString& path) { engine_->list_dir(utf8(path)); });
        connect(browser_, &RemoteFileBrowser::downloadRequested, this,
                [this](const QString& path) { engine_->request_download(utf8(path)); });
        // The finished handler captures this pointer. It clears browser_ only when browser_ still
        // points at this dialog, and deletes the dialog either way.
        RemoteFileBrowser* browser = browser_;
        connect(browser, &QDialog::finished, this, [this, browser] {
            if (browser_ == browser) {
                browser_ = nullptr;
            }
            browser->deleteLater();
        });
        browser_->load_path(QString());
    }
    // Called for an existing browser too, bringing it back to the front.
    browser_->show();
    browser_->raise();
    browser_->activateWindow();
}

void RemoteSession::_warn_not_connected() {
    auto* box = new QMessageBox(QMessageBox::Warning, application_name(),
                                qtext(NOT_CONNECTED_WARNING), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// ---- looks ----

void RemoteSession::_apply_look() {
    // Full screen uses no margins and no spacing; a tile uses 8/6; a tab uses 14/10.
    const int margin = immersive_ ? 0 : (compact_ ? 8 : 14);
    const int spacing = immersive_ ? 0 : (compact_ ? 6 : 10);
    layout_->setContentsMargins(margin, margin, margin, margin);
    layout_->setSpacing(spacing);
    toolbar_->setVisible(!immersive_);
    bottom_->setVisible(!immersive_ && !compact_);
    // An open chat stays toggled on in a tile but is not shown.
    chat_panel_->setVisible(chat_toggle_->isChecked() && !compact_);
    send_button_->setVisible(!compact_);
    receive_button_->setVisible(!compact_);
    // What cannot act in a tile is not offered there: the chat cannot open, and the lists keep
    // their tooltips in place of their captions.
    chat_toggle_->setVisible(!compact_);
    overlay_chat_->setVisible(!compact_);
    view_label_->setVisible(!compact_);
    quality_label_->setVisible(!compact_);
    scroll_->setMinimumHeight(compact_ ? SCREEN_MIN_HEIGHT_COMPACT : SCREEN_MIN_HEIGHT);
    // The transfer line's visibility depends on compact_ and immersive_, so it is re-evaluated
    // with every look change.
    _refresh_transfer_line();
}

void RemoteSession::set_immersive(bool on) {
    immersive_ = on;
    _apply_look();
    if (on) {
        {
            const QSignalBlocker block(overlay_chat_);
            // The overlay's chat button is synced with its signals blocked, so it does not toggle
            // the chat.
            overlay_chat_->setChecked(chat_toggle_->isChecked());
        }
        screen_->setStyleSheet(QString::fromLatin1(RemoteScreen::IMMERSIVE_STYLE));
        scroll_->setStyleSheet(QString::fromLatin1(IMMERSIVE_VIEWPORT_STYLE));
        // Deferred to the event loop, after the look change has been handled, so _place_overlay
        // centres the overlay on the panel's new width.
        QTimer::singleShot(0, this, &RemoteSession::_show_overlay);
    } else {
        overlay_timer_->stop();
        overlay_->hide();
        screen_->setStyleSheet(QString::fromLatin1(RemoteScreen::NORMAL_STYLE));
        scroll_->setStyleSheet(QString());
    }
}

void RemoteSession::set_compact_mode(bool on) {
    // Unread lines are cleared only when a tile goes back to a tab with the chat toggled on,
    // because only then do they become visible.
    const bool leaving = compact_ && !on;
    compact_ = on;
    _apply_look();
    if (leaving && chat_toggle_->isChecked()) {
        // The chat was left open in its tab and shows again: what came meanwhile is read there.
        chat_unread_ = 0;
        _refresh_chat_toggle();
    }
    if (on) {
        disconnect_button_->setText(QStringLiteral("Fechar"));
    } else {
        // Outside a tile, the caption says "Fechar aba" once the session has failed or
        // disconnected, and "Desconectar" otherwise.
        const bool over =
            state_ == QLatin1String("failed") || state_ == QLatin1String("disconnected");
        disconnect_button_->setText(over ? QStringLiteral("Fechar aba")
                                         : QStringLiteral("Desconectar"));
    }
}

void RemoteSession::_place_overlay() {
    overlay_->adjustSize();
    // Centred horizontally and never left of the panel. For example, a 1000-pixel panel and a
    // 600-pixel overlay give x = 200.
    const int x = std::max(0, (width() - overlay_->width()) / 2);
    overlay_->move(x, OVERLAY_TOP);
    overlay_->raise();
}

void RemoteSession::_show_overlay() {
    if (!immersive_) {
        return;
    }
    _place_overlay();
    overlay_->show();
    overlay_->raise();
    overlay_timer_->start();
}

void RemoteSession::_overlay_timeout() {
    // While the pointer is on the overlay, the countdown restarts instead of hiding it.
    if (overlay_->underMouse()) {
        overlay_timer_->start();
        return;
    }
    overlay_->hide();
}

QString RemoteSession::status_text() const {
    return status_label_->text();
}

QString RemoteSession::title_text() const {
    return title_text_;
}

QString RemoteSession::transfer_text() const {
    // transfer_text_ is empty when no transfer is running or lingering.
    return transfer_text_;
}

}  // namespace ondalume
