/*
 * Helpers for the session widget tests. wait_until polls a condition while Qt keeps delivering
 * events. The settings helpers each open the same organisation and application store. SessionLog
 * gathers access-log events under a lock, so file_steps can read them while the callback appends.
 * open_session builds and shows a RemoteSession aimed at 127.0.0.1.
 */
#include "tests/ui/remote_widgets_support.hpp"

#include <QCoreApplication>
#include <QSettings>
#include <QTest>

namespace ondalume::test {

// done() is checked before the deadline, so a condition that already holds returns true even with
// a zero timeout; qWait(5) runs queued signals and timers between checks.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QTest::qWait(5);
    }
    return true;
}

void clear_settings() {
    QSettings(QStringLiteral("Pedravale"), QStringLiteral("Ondalume")).clear();
}

void store_setting(const QString& key, const QString& value) {
    QSettings(QStringLiteral("Pedravale"), QStringLiteral("Ondalume")).setValue(key, value);
}

QString stored_setting(const QString& key) {
    return QSettings(QStringLiteral("Pedravale"), QStringLiteral("Ondalume")).value(key).toString();
}

AccessLogCallback SessionLog::callback() {
    return [this](const std::string& event, const std::string&, const nlohmann::json& detail) {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(event, detail);
    };
}

std::vector<std::string> SessionLog::file_steps() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> steps;
    for (const auto& [event, detail] : entries_) {
        if (event == "file_transfer") {
            // For example, detail {"direction":"upload","phase":"done"} gives "upload/done"; a
            // missing key leaves its side empty.
            steps.push_back(detail.value("direction", "") + "/" + detail.value("phase", ""));
        }
    }
    return steps;
}

PeerRecord local_peer(std::uint16_t port) {
    PeerRecord peer;
    peer.name = "recepcao";
    peer.ip = "127.0.0.1";
    peer.port = port;
    return peer;
}

std::unique_ptr<RemoteSession> open_session(std::uint16_t port, const std::string& host_id,
                                            const std::string& pin, const TempDir& home,
                                            SessionCallbacks callbacks, SessionOptions options) {
    DeviceIdentity identity;
    identity.device_id = "987654321";
    // Every session gets a newly generated key under the same device id.
    identity.private_key = Ed25519PrivateKey::generate();
    // This replaces any home the caller set in options.
    options.home = home.path();
    auto session = std::make_unique<RemoteSession>(local_peer(port), host_id, pin, identity, "Ana",
                                                   std::move(callbacks), std::move(options));
    // A fixed size and show() give the widgets real geometry and visibility for the tests' checks.
    session->resize(1100, 760);
    session->show();
    return session;
}

}  // namespace ondalume::test
