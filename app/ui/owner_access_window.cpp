#include "app/ui/owner_access_window.hpp"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/constants.hpp"
#include "app/core/format.hpp"
#include "app/core/paths.hpp"
#include "app/ui/layer_mirror.hpp"
#include "app/ui/ui_text.hpp"
#include "platform/platform.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/text.hpp"
#include "theme/app_qss.hpp"

namespace ondalume {

namespace {

const char* const PERMISSIONS[] = {"Ver e controlar a tela", "Transferir arquivos",
                                   "Área de transferência compartilhada (texto)",
                                   "Sessão registrada no histórico"};

QPushButton* panel_button(const QString& text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setCursor(Qt::PointingHandCursor);
    // Keys injected by the technician must never press a button of this panel.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QLabel* wrapped_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setWordWrap(true);
    return label;
}

// A plain-text label that always stays one line: whatever its text, it takes the width the layout
// gives it (never more) and shows its text elided with "…" to that width, again after every
// resize and every font or style change.
class OneLineLabel final : public QLabel {
public:
    OneLineLabel(QString text, const char* object_name, QWidget* parent)
        : QLabel(parent), full_text_(std::move(text)) {
        setObjectName(QString::fromLatin1(object_name));
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        _elide();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        _elide();
    }

    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            _elide();
        }
    }

private:
    void _elide() {
        const int width = std::max(contentsRect().width(), 0);
        const QString shown = fontMetrics().elidedText(full_text_, Qt::ElideRight, width);
        if (shown != text()) {
            setText(shown);
        }
    }

    QString full_text_;
};

// The two notes the host appends to the first line of the controller label, and what the panel
// shows for each. Only the end of the line is trusted: the name before it is the peer's.
const QString VERIFIED_SUFFIX = QStringLiteral(" — Pedravale (identidade verificada)");
const QString LAN_SUFFIX = QStringLiteral(" (LAN, identidade não verificada)");
const QString TECHNICIAN_PREFIX = QStringLiteral("Técnico ");
const QString DEVICE_PREFIX = QStringLiteral("Dispositivo ");
// The panel's distance from the screen's top-right corner where the compositor places it (the
// main window places it at the same distance elsewhere).
constexpr int PANEL_INSET = 24;
// A Wayland compositor maps the panel a moment after it is shown: tries to pin it, this far
// apart; then its place is read again every PLACEMENT_CHECK_MS.
constexpr int PIN_ATTEMPTS = 30;
constexpr int PIN_RETRY_MS = 100;
constexpr int PLACEMENT_CHECK_MS = 1000;

constexpr std::size_t DEVICE_LINE_MAX = 64;  // "Dispositivo " and a fingerprint, with room

enum class Identity { verified, lan, unknown };

struct ControllerLabel {
    QString name;       // the technician's name alone, one line
    QString name_line;  // what the name label shows
    Identity identity = Identity::unknown;
    QString device_line;
};

ControllerLabel parse_controller_label(const QString& label) {
    ControllerLabel parsed;
    const qsizetype first_end = label.indexOf(QLatin1Char('\n'));
    QString first = first_end < 0 ? label : label.left(first_end);
    if (first_end >= 0) {
        // The host's second line names the peer's key; any other second line is not the host's.
        const QString rest = label.mid(first_end + 1);
        const QString second = rest.left(rest.indexOf(QLatin1Char('\n')));
        if (second.startsWith(DEVICE_PREFIX)) {
            parsed.device_line = qs(peer_text_line(utf8(second), DEVICE_LINE_MAX));
        }
    }
    if (first.endsWith(VERIFIED_SUFFIX)) {
        parsed.identity = Identity::verified;
        first.chop(VERIFIED_SUFFIX.size());
    } else if (first.endsWith(LAN_SUFFIX)) {
        parsed.identity = Identity::lan;
        first.chop(LAN_SUFFIX.size());
    }
    const bool technician = first.startsWith(TECHNICIAN_PREFIX);
    if (technician) {
        first.remove(0, TECHNICIAN_PREFIX.size());
    }
    parsed.name = qs(peer_text_line(utf8(first)));
    if (!technician) {
        parsed.name_line = parsed.name;
    } else if (parsed.name.isEmpty()) {
        parsed.name_line = TECHNICIAN_PREFIX.trimmed();
    } else {
        parsed.name_line = TECHNICIAN_PREFIX + parsed.name;
    }
    return parsed;
}

}  // namespace

OwnerAccessWindow::OwnerAccessWindow(QString session_token, QString controller_label,
                                     QString origin, DecisionCallback decision, EndCallback end,
                                     RegionCallback region, ChatCallback chat)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint),
      session_token_(std::move(session_token)),
      decision_(std::move(decision)),
      end_(std::move(end)),
      region_(std::move(region)),
      chat_(std::move(chat)) {
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setObjectName(QStringLiteral("OwnerAccessWindow"));
    setWindowTitle(qs(APP_NAME) + QStringLiteral(" - Controle do acesso"));
    setWindowIcon(QIcon(QString::fromStdString(resource_path("assets/ondalume.ico").string())));
    setFixedWidth(PANEL_WIDTH);
    _build(controller_label, origin);
}

OwnerAccessWindow::~OwnerAccessWindow() = default;

void OwnerAccessWindow::_build(const QString& controller_label, const QString& origin) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 18);
    root->setSpacing(12);

    // Who is asking.
    const ControllerLabel controller = parse_controller_label(controller_label);
    auto* who = new QHBoxLayout();
    who->setSpacing(12);
    avatar_label_ = new QLabel(qs(device_initials(utf8(controller.name))), this);
    avatar_label_->setObjectName(QStringLiteral("ConsentAvatar"));
    avatar_label_->setTextFormat(Qt::PlainText);
    avatar_label_->setAlignment(Qt::AlignCenter);
    avatar_label_->setFixedSize(40, 40);
    who->addWidget(avatar_label_, 0, Qt::AlignTop);
    auto* who_text = new QVBoxLayout();
    who_text->setSpacing(2);
    controller_name_label_ = new OneLineLabel(controller.name_line, "OwnerController", this);
    controller_name_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    who_text->addWidget(controller_name_label_);
    // The note is the panel's own wording, chosen from the host's note; the peer's text never
    // reaches it.
    identity_note_label_ = new QLabel(this);
    identity_note_label_->setTextFormat(Qt::PlainText);
    switch (controller.identity) {
        case Identity::verified:
            identity_note_label_->setText(QStringLiteral("Pedravale (identidade verificada)"));
            identity_note_label_->setObjectName(QStringLiteral("OwnerIdentityVerified"));
            break;
        case Identity::lan:
            identity_note_label_->setText(QStringLiteral("LAN, identidade não verificada"));
            identity_note_label_->setObjectName(QStringLiteral("OwnerIdentityUnverified"));
            break;
        case Identity::unknown:
            identity_note_label_->setText(QStringLiteral("identidade não verificada"));
            identity_note_label_->setObjectName(QStringLiteral("OwnerIdentityUnverified"));
            break;
    }
    who_text->addWidget(identity_note_label_, 0, Qt::AlignLeft);
    device_label_ = new OneLineLabel(controller.device_line, "OwnerDevice", this);
    device_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (controller.device_line.isEmpty()) {
        device_label_->hide();
    }
    who_text->addWidget(device_label_);
    auto* origin_label = wrapped_label(origin, "Muted", this);
    origin_label->setTextFormat(Qt::PlainText);
    who_text->addWidget(origin_label);
    who->addLayout(who_text, 1);
    root->addLayout(who);

    root->addWidget(
        wrapped_label(QStringLiteral("Quer acessar seu computador"), "OwnerAccessTitle", this));
    root->addWidget(wrapped_label(
        QStringLiteral("Ele informou o código temporário correto. Enquanto o acesso durar, você "
                       "vê tudo o que ele faz e pode encerrar a qualquer momento."),
        "Muted", this));

    state_label_ = new QLabel(QStringLiteral("AGUARDANDO SUA AUTORIZAÇÃO"), this);
    state_label_->setObjectName(QStringLiteral("AccessPending"));
    state_label_->setAlignment(Qt::AlignCenter);
    root->addWidget(state_label_, 0, Qt::AlignHCenter);

    auto* permissions = new QFrame(this);
    permissions->setObjectName(QStringLiteral("OwnerPermissions"));
    auto* permission_rows = new QVBoxLayout(permissions);
    permission_rows->setContentsMargins(0, 0, 0, 0);
    permission_rows->setSpacing(0);
    bool first = true;
    for (const char* text : PERMISSIONS) {
        if (!first) {
            auto* rule = new QFrame(permissions);
            rule->setFixedHeight(1);
            rule->setStyleSheet(QStringLiteral("background: #E3E7ED; border: none;"));
            permission_rows->addWidget(rule);
        }
        first = false;
        auto* item = new QLabel(QStringLiteral("✓   ") + QString::fromUtf8(text), permissions);
        item->setObjectName(QStringLiteral("PermissionItem"));
        item->setContentsMargins(12, 9, 12, 9);
        permission_rows->addWidget(item);
    }
    root->addWidget(permissions);

    decision_row_ = new QWidget(this);
    auto* decision = new QHBoxLayout(decision_row_);
    decision->setContentsMargins(0, 0, 0, 0);
    decision->setSpacing(10);
    refuse_button_ = panel_button(QStringLiteral("Recusar"), "Danger", decision_row_);
    refuse_button_->setMinimumHeight(40);
    allow_button_ = panel_button(QStringLiteral("Permitir acesso"), "AllowPrimary", decision_row_);
    decision->addWidget(refuse_button_, 1);
    decision->addWidget(allow_button_, 1);
    connect(refuse_button_, &QPushButton::clicked, this, [this] { _decide(false); });
    connect(allow_button_, &QPushButton::clicked, this, [this] { _decide(true); });
    root->addWidget(decision_row_);

    active_row_ = new QWidget(this);
    auto* active = new QHBoxLayout(active_row_);
    active->setContentsMargins(0, 0, 0, 0);
    active->setSpacing(10);
    minimize_button_ = panel_button(QStringLiteral("Minimizar"), "Ghost", active_row_);
    minimize_button_->setMinimumHeight(40);
    minimize_button_->setToolTip(
        QStringLiteral("Esconde este painel na barra de tarefas. O acesso continua; restaure por "
                       "\"Ver acesso ativo\" no Ondalume."));
    end_button_ =
        panel_button(QStringLiteral("Encerrar acesso agora"), "DangerPrimary", active_row_);
    active->addWidget(minimize_button_);
    active->addWidget(end_button_, 1);
    connect(minimize_button_, &QPushButton::clicked, this, [this] { showMinimized(); });
    connect(end_button_, &QPushButton::clicked, this, [this] { _confirm_end(); });
    active_row_->hide();
    root->addWidget(active_row_);

    chat_area_ = new QWidget(this);
    auto* chat = new QVBoxLayout(chat_area_);
    chat->setContentsMargins(0, 0, 0, 0);
    chat->setSpacing(6);
    auto* chat_title = new QLabel(QStringLiteral("Chat com o técnico"), chat_area_);
    chat_title->setObjectName(QStringLiteral("ChatTitle"));
    chat->addWidget(chat_title);
    chat_log_ = new QTextEdit(chat_area_);
    chat_log_->setObjectName(QStringLiteral("ChatLog"));
    chat_log_->setReadOnly(true);
    chat_log_->setAcceptRichText(true);
    chat_log_->setFixedHeight(150);
    chat->addWidget(chat_log_);
    chat_input_ = new QLineEdit(chat_area_);
    chat_input_->setObjectName(QStringLiteral("ChatInput"));
    chat_input_->setPlaceholderText(QStringLiteral("Escreva e pressione Enter"));
    chat_input_->setMaxLength(static_cast<int>(CHAT_MAX));
    connect(chat_input_, &QLineEdit::returnPressed, this, [this] { _send_chat(); });
    chat->addWidget(chat_input_);
    chat_area_->hide();
    root->addWidget(chat_area_);

    auto* safety = wrapped_label(
        QStringLiteral("O técnico remoto não pode usar esta sessão para acionar os controles "
                       "deste painel."),
        "OwnerSafety", this);
    safety->setAlignment(Qt::AlignCenter);
    root->addWidget(safety);
}

void OwnerAccessWindow::_set_state(const QString& text, const char* object_name) {
    state_label_->setText(text);
    theme::set_style_name(state_label_, object_name);
}

void OwnerAccessWindow::_decide(bool allow) {
    if (!pending_ || closing_) {
        return;
    }
    pending_ = false;
    if (decision_) {
        decision_(allow);
    }
    if (allow) {
        _set_state(QStringLiteral("PREPARANDO CONEXÃO…"), "AccessConnecting");
        decision_row_->hide();
        adjustSize();
    } else {
        finish();
    }
}

void OwnerAccessWindow::mark_active() {
    if (closing_) {
        return;
    }
    pending_ = false;
    _set_state(QStringLiteral("●  ACESSO EM ANDAMENTO"), "AccessActive");
    decision_row_->hide();
    active_row_->show();
    if (chat_) {
        chat_area_->show();
    }
    end_button_->setEnabled(true);
    end_button_->setText(QStringLiteral("Encerrar acesso agora"));
    theme::restyle(this);
    adjustSize();
    _restore_and_raise();
    _schedule_region();  // a resumed access is painted over from its first picture
}

void OwnerAccessWindow::mark_waiting() {
    if (closing_) {
        return;
    }
    pending_ = false;
    _set_state(QStringLiteral("CONEXÃO PERDIDA — AGUARDANDO RECONEXÃO"), "AccessPending");
    theme::restyle(this);
    _restore_and_raise();
}

void OwnerAccessWindow::_restore_and_raise() {
    if (isMinimized()) {
        showNormal();
    } else if (!isVisible()) {
        show();
    }
    raise();
}

void OwnerAccessWindow::_confirm_end() {
    if (closing_ || confirmation_ != nullptr) {
        return;
    }
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Encerrar atendimento"));
    box->setText(QStringLiteral("Deseja realmente encerrar o atendimento?"));
    box->setInformativeText(QStringLiteral(
        "O técnico será desconectado agora e precisará de um novo código para voltar."));
    QPushButton* end =
        box->addButton(QStringLiteral("Encerrar atendimento"), QMessageBox::DestructiveRole);
    box->addButton(QStringLiteral("Continuar"), QMessageBox::RejectRole);
    // Enter confirms what the owner just asked for; keys injected by the technician can at most
    // end the access sooner, never keep it going against the owner's choice.
    box->setDefaultButton(end);
    connect(box, &QMessageBox::finished, this, [this, box, end] {
        if (mirror_) {
            mirror_->cover_with(nullptr);
        }
        const bool ending = box->clickedButton() == end;
        confirmation_ = nullptr;
        emit asking_changed();
        _schedule_region();
        if (ending) {
            _end_confirmed();
        }
    });
    confirmation_ = box;
    // The box stands out of the technician's picture and reach as the panel does: a technician
    // who could press "Continuar" (or merely see where to) could keep the access going.
    box->installEventFilter(this);
    if (mirror_ && mirror_->working()) {
        mirror_->cover_with(box);  // shown through the panel's surface, in the panel's corner
    }
    // Before the box can take the keyboard: keys a technician holds are let go first, so none
    // repeats into it.
    emit asking_changed();
    box->open();
    _schedule_region();
}

bool OwnerAccessWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == confirmation_.data()) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
            _schedule_region();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void OwnerAccessWindow::_end_confirmed() {
    if (closing_) {
        return;
    }
    end_button_->setEnabled(false);
    end_button_->setText(QStringLiteral("Encerrando acesso…"));
    _set_state(QStringLiteral("ENCERRANDO SESSÃO…"), "AccessConnecting");
    theme::restyle(this);
    if (end_) {
        end_();
    }
}

void OwnerAccessWindow::_send_chat() {
    if (!chat_) {
        return;
    }
    auto line = outgoing_chat(utf8(chat_input_->text()));
    if (!line) {
        return;
    }
    const QString text = qs(*line);
    chat_(text);
    _append_chat(QStringLiteral("Você"), text);
    chat_input_->clear();
}

void OwnerAccessWindow::receive_chat(const QString& text) {
    if (closing_) {
        return;
    }
    _append_chat(QStringLiteral("Técnico"), text);
    if (isMinimized() || !isVisible()) {
        _restore_and_raise();
    }
}

void OwnerAccessWindow::_append_chat(const QString& sender, const QString& text) {
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm"));
    chat_log_->append(QStringLiteral("<span style=\"color:#7A8492\">%1</span> <b>%2:</b> %3")
                          .arg(stamp, html_escape(sender), html_escape(text)));
}

void OwnerAccessWindow::finish() {
    if (closing_) {
        return;
    }
    closing_ = true;
    if (confirmation_ != nullptr) {
        confirmation_->close();
    }
    if (region_) {
        region_({});
    }
    hide();
    deleteLater();
}

void OwnerAccessWindow::show_on_layer(int margin) {
    mirror_ = std::make_unique<LayerMirror>(this, margin, [this] { _schedule_region(); });
    mirror_->on_keyboard([this] { emit keyboard_changed(); });
}

bool OwnerAccessWindow::holds_keyboard() const {
    return mirror_ && mirror_->has_keyboard();
}

void OwnerAccessWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (mirror_) {
        mirror_->set_shown(!isMinimized());
    }
    // The X11 desktop cannot leave a window out of captures (the host paints the published
    // region instead); where the system can, it does so here.
    static_cast<void>(exclude_window_from_capture(static_cast<std::uintptr_t>(winId())));
    _schedule_region();
    if (compositor_places_windows() && placement_timer_ == nullptr) {
        placement_timer_ = new QTimer(this);
        placement_timer_->setInterval(PLACEMENT_CHECK_MS);
        connect(placement_timer_, &QTimer::timeout, this, [this] { _publish_region(); });
        placement_timer_->start();
        pin_attempts_ = 0;
        _pin_on_compositor();
    }
}

void OwnerAccessWindow::_pin_on_compositor() {
    // The compositor knows the window only once it has mapped it, a moment after it is shown.
    if (closing_ || !isVisible()) {
        return;
    }
    if (compositor_pin_window(utf8(windowTitle()), PANEL_INSET)) {
        _publish_region();
        return;
    }
    if (++pin_attempts_ < PIN_ATTEMPTS) {
        QTimer::singleShot(PIN_RETRY_MS, this, [this] { _pin_on_compositor(); });
    } else {
        log_warning("ui", "", "o compositor não posicionou o painel de controle do acesso");
    }
}

void OwnerAccessWindow::hideEvent(QHideEvent* event) {
    if (mirror_) {
        mirror_->set_shown(false);
    }
    if (region_) {
        region_({});
    }
    QWidget::hideEvent(event);
}

void OwnerAccessWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    _schedule_region();
}

void OwnerAccessWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _schedule_region();
}

void OwnerAccessWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        if (mirror_) {
            mirror_->set_shown(isVisible() && !isMinimized());
        }
        _schedule_region();
    }
}

void OwnerAccessWindow::closeEvent(QCloseEvent* event) {
    // The panel ends only through its own buttons or finish(); a window-manager close (Alt+F4)
    // would leave the access running without its control point.
    if (closing_) {
        event->accept();
    } else {
        event->ignore();
    }
}

void OwnerAccessWindow::_schedule_region() {
    // Read the geometry after the event has been applied.
    QTimer::singleShot(0, this, [this] { _publish_region(); });
}

void OwnerAccessWindow::_publish_region() {
    if (!region_) {
        return;
    }
    if (closing_ || !isVisible() || isMinimized()) {
        region_({});
        return;
    }
    std::vector<DesktopRect> regions;
    // Shown through a layer surface (the question box too, in the panel's place): where the
    // surface stands; nothing once it failed, when the panel is a plain window again whose
    // place is unknown.
    if (mirror_) {
        if (const auto placed = mirror_->working() ? mirror_->place() : std::nullopt) {
            regions.push_back(*placed);
        }
        region_(regions);
        return;
    }
    if (const auto placed = _place_of(this)) {
        regions.push_back(*placed);
    }
    if (const QMessageBox* box = confirmation_.data(); box != nullptr && box->isVisible()) {
        if (const auto placed = _place_of(box)) {
            regions.push_back(*placed);
        }
    }
    region_(regions);
}

std::optional<DesktopRect> OwnerAccessWindow::_place_of(const QWidget* window) const {
    // On a Wayland desktop only the compositor knows where a window is.
    if (compositor_places_windows()) {
        if (const auto placed =
                compositor_window_rect(utf8(window->windowTitle()), window->width(),
                                       window->height())) {
            return placed;
        }
    }
    if (!place_known_) {
        return std::nullopt;
    }
    // The toolkit reports device-independent coordinates; the capture and the injected pointer
    // use the screen's own pixels.
    const QRect frame = window->frameGeometry();
    const double ratio = window->devicePixelRatioF();
    DesktopRect rect;
    rect.left = static_cast<int>(std::floor(frame.x() * ratio));
    rect.top = static_cast<int>(std::floor(frame.y() * ratio));
    rect.width = static_cast<int>(std::ceil((frame.x() + frame.width()) * ratio)) - rect.left;
    rect.height = static_cast<int>(std::ceil((frame.y() + frame.height()) * ratio)) - rect.top;
    return rect;
}

}  // namespace ondalume
