#pragma once
// UiBridge: the one way in which the host service, the relay client and background workers
// reach widgets.
//
// The services call their sink interfaces (HostEvents, RelayEvents) from worker threads; the
// bridge turns every call into a Qt signal. Receivers connect with Qt::QueuedConnection, so each
// signal is delivered on the GUI thread, in the order it was emitted, and never runs widget code
// on a worker thread. A worker that needs the user's answer passes a ResponseRecord along and
// waits on it with its own time limit; the GUI side answers through the record.
//
// Ownership: created on the GUI thread by MainWindow, which keeps it alive until every service
// that holds its sinks has been stopped and destroyed.

#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "app/core/response_record.hpp"
#include "app/host/host_events.hpp"
#include "internet/relay_events.hpp"

Q_DECLARE_METATYPE(std::shared_ptr<ondalume::ResponseRecord>)

namespace ondalume {

class UiBridge : public QObject {
    Q_OBJECT

public:
    explicit UiBridge(QObject* parent = nullptr);
    ~UiBridge() override;

    // The sinks handed to the services; they live as long as the bridge.
    HostEvents& host_events();
    RelayEvents& relay_events();

    // For background workers of the interface itself (update checks); any thread.
    void emit_notify(const std::string& title, const std::string& message);
    void emit_update_ready(const std::string& installer_path, const std::string& version);
    void emit_update_available(const std::string& version, const std::string& installer_url);
    void emit_update_status(const std::string& text);

signals:
    void host_status(const QString& text, bool online);
    void internet_status(const QString& text, bool online);
    void host_connections(int count);
    void ask_accept(const QString& controller_label, const QString& origin,
                    const QString& session_token, std::shared_ptr<ondalume::ResponseRecord> record);
    void host_session_started(const QString& session_token, const QString& controller_label,
                              const QString& origin);
    void host_session_ended(const QString& session_token);
    void host_session_waiting(const QString& session_token);
    void chat_received(const QString& session_token, const QString& text);
    void clipboard_received(const QString& text);
    void ask_file(std::shared_ptr<ondalume::ResponseRecord> record);
    void notify(const QString& title, const QString& message);
    void pin_changed(const QString& pin);
    void update_ready(const QString& installer_path, const QString& version);
    void update_available(const QString& version, const QString& installer_url);
    void update_status(const QString& text);

private:
    class Sink;
    std::unique_ptr<Sink> sink_;
};

}  // namespace ondalume
