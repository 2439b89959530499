#pragma once
// Results of background work (locating a computer, opening a relay tunnel, signing in, the relay
// ending a technician's access) posted to MainWindow from worker threads with
// QCoreApplication::postEvent. Each class has its own event type, registered with Qt once;
// MainWindow::customEvent dispatches on it on the GUI thread. The event owns its fields, so the
// posting thread keeps nothing.

#include <memory>
#include <string>

#include <QEvent>

namespace ondalume {

struct PeerRecord;

// Outcome of a technician sign-in or password change.
class _LoginResultEvent : public QEvent {
public:
    static const QEvent::Type TYPE;
    _LoginResultEvent(bool ok_value, std::string message_text, bool change_is_required = false)
        : QEvent(TYPE),
          ok(ok_value),
          message(std::move(message_text)),
          change_required(change_is_required) {}

    bool ok;
    std::string message;
    bool change_required;
    std::string code;  // the relay's refusal code; empty when it sent none
};

// The technician was signed out (by the relay or locally); reason is empty when none was given.
class _LogoutEvent : public QEvent {
public:
    static const QEvent::Type TYPE;
    explicit _LogoutEvent(std::string reason_text = {})
        : QEvent(TYPE), reason(std::move(reason_text)) {}

    std::string reason;
};

// A computer was found (peer set) or could not be reached (peer absent, error may say why).
class _OpenSessionEvent : public QEvent {
public:
    static const QEvent::Type TYPE;
    // peer_record: null when the computer could not be reached.
    _OpenSessionEvent(std::unique_ptr<PeerRecord> peer_record, std::string id, std::string code,
                      std::string error_text = {});
    ~_OpenSessionEvent() override;

    std::unique_ptr<PeerRecord> peer;
    std::string computer_id;
    std::string pin;
    std::string error;
};

// The computer was not heard on the LAN; the relay path may be tried.
class _RelayFallbackEvent : public QEvent {
public:
    static const QEvent::Type TYPE;
    _RelayFallbackEvent(std::string id, std::string code)
        : QEvent(TYPE), computer_id(std::move(id)), pin(std::move(code)) {}

    std::string computer_id;
    std::string pin;
};

}  // namespace ondalume
