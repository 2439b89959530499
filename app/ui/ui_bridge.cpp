/*
 * Turns the service callbacks into Qt signals. The private Sink object implements both HostEvents
 * and RelayEvents and holds a reference to the bridge that owns it. Each override converts its
 * UTF-8 std::string arguments with qs and emits the bridge signal of the same name, passing
 * ResponseRecord pointers through unchanged. The emit_* methods do the same for callers that are
 * not services. Because a signal is emitted on whatever thread calls it, receivers choose where
 * the slot runs through their connection type.
 */
#include "app/ui/ui_bridge.hpp"

#include "app/ui/ui_text.hpp"

namespace ondalume {

// Implements both service sinks; `notify` has the same form in both and serves both.
class UiBridge::Sink final : public HostEvents, public RelayEvents {
public:
    // The reference stays valid for the Sink's whole life because the bridge owns the Sink through
    // sink_ and destroys it with itself.
    explicit Sink(UiBridge& bridge) : bridge_(bridge) {}

    void host_status(const std::string& text, bool online) override {
        emit bridge_.host_status(qs(text), online);
    }
    void host_connections(int count) override { emit bridge_.host_connections(count); }
    void ask_accept(const std::string& controller_label, const std::string& origin,
                    const std::string& session_token,
                    std::shared_ptr<ResponseRecord> record) override {
        // The shared_ptr is moved into the signal, so the GUI receiver shares the record the
        // waiting worker holds and answers through it.
        emit bridge_.ask_accept(qs(controller_label), qs(origin), qs(session_token),
                                std::move(record));
    }
    void host_session_started(const std::string& session_token, const std::string& controller_label,
                              const std::string& origin) override {
        emit bridge_.host_session_started(qs(session_token), qs(controller_label), qs(origin));
    }
    void host_session_ended(const std::string& session_token) override {
        emit bridge_.host_session_ended(qs(session_token));
    }
    void host_session_waiting(const std::string& session_token) override {
        emit bridge_.host_session_waiting(qs(session_token));
    }
    void chat_received(const std::string& session_token, const std::string& text) override {
        emit bridge_.chat_received(qs(session_token), qs(text));
    }
    void clipboard_received(const std::string& text) override {
        emit bridge_.clipboard_received(qs(text));
    }
    void ask_file(std::shared_ptr<ResponseRecord> record) override {
        emit bridge_.ask_file(std::move(record));
    }
    // A single override satisfies the notify of both base interfaces, so host and relay notices
    // reach the same signal.
    void notify(const std::string& title, const std::string& message) override {
        emit bridge_.notify(qs(title), qs(message));
    }
    void pin_changed(const std::string& pin) override { emit bridge_.pin_changed(qs(pin)); }
    void internet_status(const std::string& text, bool online) override {
        emit bridge_.internet_status(qs(text), online);
    }

private:
    UiBridge& bridge_;
};

UiBridge::UiBridge(QObject* parent) : QObject(parent), sink_(std::make_unique<Sink>(*this)) {
    // Runtime registration of the pointer type lets queued connections copy it into the event they
    // post to the receiver's thread.
    qRegisterMetaType<std::shared_ptr<ResponseRecord>>();
}

// Defined here, where Sink is complete, because the unique_ptr<Sink> member needs the full type to
// delete it.
UiBridge::~UiBridge() = default;

// Both accessors return the same Sink object.
HostEvents& UiBridge::host_events() {
    return *sink_;
}
RelayEvents& UiBridge::relay_events() {
    return *sink_;
}

// Emits directly from the calling thread; like the Sink's signals, it relies on queued connections
// at the receiver.
void UiBridge::emit_notify(const std::string& title, const std::string& message) {
    emit notify(qs(title), qs(message));
}

void UiBridge::emit_update_ready(const std::string& installer_path, const std::string& version) {
    emit update_ready(qs(installer_path), qs(version));
}

void UiBridge::emit_update_available(const std::string& version, const std::string& installer_url) {
    emit update_available(qs(version), qs(installer_url));
}

void UiBridge::emit_update_status(const std::string& text) {
    emit update_status(qs(text));
}

}  // namespace ondalume
