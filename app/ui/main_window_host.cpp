// The host side of the main window: the consent prompt and the owner access panels, the
// clipboard relay between this computer and its controllers, the owner's file pick, notices.

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>

#include "app/host/host_service.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/owner_access_window.hpp"
#include "app/ui/ui_bridge.hpp"
#include "app/ui/ui_text.hpp"
#include "protocol/messages.hpp"
#include "protocol/text.hpp"

namespace ondalume {

namespace {
// Gap in pixels between a panel and the edges of the screen; it is also the inset given to
// show_on_layer.
constexpr int PANEL_INSET = 24;
}  // namespace

// GUI thread. The record is shared with the host thread that waits for the owner's answer.
void MainWindow::_ask_accept_ui(const QString& controller_label, const QString& origin,
                                const QString& session_token,
                                std::shared_ptr<ResponseRecord> record) {
    // After shutdown no panel is made and the record is not answered here.
    if (shut_down_) {
        return;
    }
    // A panel already stored under the same token is removed from the map before it is finished,
    // so the new panel takes its place.
    if (auto it = owner_windows_.find(session_token); it != owner_windows_.end()) {
        QPointer<OwnerAccessWindow> old = it->second;
        owner_windows_.erase(it);
        if (old) {
            old->finish();
        }
    }

    // The decision function needs to know its own panel, to drop the map entry only while it
    // still belongs to this request.
    auto self = std::make_shared<QPointer<OwnerAccessWindow>>();
    const std::string token = utf8(session_token);
    auto decide = [this, record, session_token, self](bool allow) {
        if (!record->set_ok(allow)) {
            return;  // already answered, or the host stopped waiting
        }
        // On refusal the map entry is dropped only if it still points to this panel. A newer
        // request under the same token may already have replaced it.
        if (!allow) {
            auto it = owner_windows_.find(session_token);
            if (it != owner_windows_.end() && it->second == *self) {
                owner_windows_.erase(it);
            }
        }
    };
    // end, region and chat capture the token as a std::string and check host_ on every call.
    auto end = [this, token] {
        if (host_) {
            host_->disconnect_session(token);
        }
    };
    auto region = [this, token](const std::vector<DesktopRect>& rects) {
        if (host_) {
            host_->set_protected_regions(token, rects);
        }
    };
    auto chat = [this, token](const QString& text) {
        if (host_) {
            host_->send_to_session(token, make_chat(utf8(text)));
        }
    };

    auto* panel = new OwnerAccessWindow(session_token, controller_label, origin, std::move(decide),
                                        std::move(end), std::move(region), std::move(chat));
    panel->set_place_known(panel_place_known_);
    if (panel_on_layer_) {
        panel->show_on_layer(PANEL_INSET);
    }
    // Either change recomputes, over all open panels, whether the owner holds the keyboard.
    connect(panel, &OwnerAccessWindow::asking_changed, this, [this] { _update_owner_keyboard(); });
    connect(panel, &OwnerAccessWindow::keyboard_changed, this,
            [this] { _update_owner_keyboard(); });
    *self = panel;
    owner_windows_[session_token] = panel;
    // Null guards are pruned before the new panel is added, so all_panels_ does not grow with
    // destroyed panels.
    std::erase_if(all_panels_, [](const QPointer<OwnerAccessWindow>& p) { return p.isNull(); });
    all_panels_.emplace_back(panel);
    panel->adjustSize();

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Top-right corner of the usable area. For example, with x=0, width=1920 and a 400-pixel
        // panel, x = 1920-400-24 = 1496 and y = 24.
        panel->move(area.x() + area.width() - panel->width() - PANEL_INSET, area.y() + PANEL_INSET);
    }
    panel->show();
    panel->raise();
}

// A token with no entry, or whose panel was already destroyed, is ignored.
void MainWindow::_host_session_started(const QString& session_token) {
    auto it = owner_windows_.find(session_token);
    if (it != owner_windows_.end() && it->second) {
        it->second->mark_active();
    }
}

void MainWindow::_host_session_ended(const QString& session_token) {
    auto it = owner_windows_.find(session_token);
    if (it == owner_windows_.end()) {
        return;
    }
    QPointer<OwnerAccessWindow> panel = it->second;
    // As in _ask_accept_ui, the entry is removed before finish is called.
    owner_windows_.erase(it);
    if (panel) {
        panel->finish();
    }
}

// all_panels_ is used rather than owner_windows_, so panels already removed from the map but still
// open count too. One panel that is not closing and has an end confirmation open or holds the
// keyboard is enough.
void MainWindow::_update_owner_keyboard() {
    if (!host_) {
        return;
    }
    bool owner = false;
    for (const QPointer<OwnerAccessWindow>& guard : all_panels_) {
        if (const OwnerAccessWindow* panel = guard.data(); panel != nullptr) {
            owner = owner || (!panel->is_closing() && (panel->end_confirmation() != nullptr ||
                                                       panel->holds_keyboard()));
        }
    }
    host_->set_keyboard_with_owner(owner);
}

void MainWindow::_host_session_waiting(const QString& session_token) {
    auto it = owner_windows_.find(session_token);
    if (it != owner_windows_.end() && it->second) {
        it->second->mark_waiting();
    }
}

void MainWindow::_chat_received(const QString& session_token, const QString& text) {
    auto it = owner_windows_.find(session_token);
    if (it != owner_windows_.end() && it->second) {
        it->second->receive_chat(text);
    }
}

void MainWindow::show_owner_access_windows() {
    for (auto& [token, panel] : owner_windows_) {
        if (!panel) {
            continue;
        }
        // A minimized panel is restored rather than only shown.
        if (panel->isMinimized()) {
            panel->showNormal();
        } else {
            panel->show();
        }
        panel->raise();
    }
}

// ---- clipboard relay ----

void MainWindow::_clipboard_received(const QString& text) {
    // Remembered first: the change notification that follows must not send it back.
    last_clipboard_received_ = text;
    // setText fires the clipboard change signal, which _local_clipboard_changed filters with
    // last_clipboard_received_.
    QGuiApplication::clipboard()->setText(text);
}

void MainWindow::_local_clipboard_changed() {
    // Nothing is sent while the host has no live session.
    if (!host_ || shut_down_ || host_->live_sessions().empty()) {
        return;
    }
    const QString text = QGuiApplication::clipboard()->text();
    // Empty text, an echo of what a controller sent, and a repeat of the last text sent are
    // skipped.
    if (text.isEmpty() || text == last_clipboard_received_ || text == last_clipboard_sent_) {
        return;
    }
    const std::string bytes = utf8(text);
    // Text over CLIPBOARD_MAX is dropped whole, not cut, and last_clipboard_sent_ stays unchanged.
    if (utf8_length(bytes) > CLIPBOARD_MAX) {
        return;
    }
    last_clipboard_sent_ = text;
    HostService* host = host_.get();
    // The GUI thread never waits on the network; the send runs on its own short-lived thread.
    tasks_.run([host, message = make_clipboard(bytes)] { host->broadcast(message); });
}

// ---- the owner picks a file for the technician ----

void MainWindow::_ask_file_ui(std::shared_ptr<ResponseRecord> record) {
    // During shutdown the host gets an empty answer at once instead of a dialog.
    if (shut_down_) {
        record->set_path(std::nullopt);
        return;
    }
    auto* dialog = new QFileDialog(this, QStringLiteral("Escolha um arquivo para enviar"));
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog is the context object, so both connections end when it is deleted.
    connect(dialog, &QFileDialog::fileSelected, dialog,
            [record](const QString& file) { record->set_path(utf8(file)); });
    connect(dialog, &QDialog::rejected, dialog, [record] { record->set_path(std::nullopt); });
    // The host stops waiting when its wait runs out or the session ends: the dialog goes too.
    QPointer<QFileDialog> guarded(dialog);
    // The abandon callback may run off the GUI thread, so the reject is queued to this window. The
    // guard is null if the dialog has already closed.
    record->on_abandoned([this, guarded] {
        QMetaObject::invokeMethod(
            this,
            [guarded] {
                if (QFileDialog* open = guarded.data(); open != nullptr) {
                    open->reject();
                }
            },
            Qt::QueuedConnection);
    });
    dialog->open();
}

void MainWindow::_notify(const QString& title, const QString& message) {
    // Shows the message without waiting and deletes the box when closed.
    auto* box = new QMessageBox(QMessageBox::Information, title, message, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);  // file names chosen by the technician
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->open();
}

}  // namespace ondalume
