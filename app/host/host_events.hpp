#pragma once
// What the host service tells the desktop interface. The application implements it with Qt
// signals delivered queued on the GUI thread; tests implement it directly.
//
// Every method is called from a worker thread of the host service (accept loop, connection
// threads, file threads) and must return quickly: it may only queue work, never show a dialog
// itself. A worker that needs the user's answer passes a ResponseRecord and waits on it with a
// time limit.

#include <memory>
#include <string>

#include "app/core/response_record.hpp"

namespace ondalume {

class HostEvents {
public:
    virtual ~HostEvents() = default;

    // "Pronto na rede local" (true) or "Porta <port> indisponível" (false), naming the port
    // that could not be taken (45888 unless configured otherwise).
    virtual void host_status(const std::string& text, bool online) = 0;
    // Live host connections after every change.
    virtual void host_connections(int count) = 0;
    // A correct ID and code arrived; the GUI answers with record->set_ok(...).
    virtual void ask_accept(const std::string& controller_label, const std::string& origin,
                            const std::string& session_token,
                            std::shared_ptr<ResponseRecord> record) = 0;
    virtual void host_session_started(const std::string& session_token,
                                      const std::string& controller_label,
                                      const std::string& origin) = 0;
    virtual void host_session_ended(const std::string& session_token) = 0;
    virtual void host_session_waiting(const std::string& session_token) = 0;
    virtual void chat_received(const std::string& session_token, const std::string& text) = 0;
    virtual void clipboard_received(const std::string& text) = 0;
    // The controller asked the person here to pick a file; answered with record->set_path(...).
    virtual void ask_file(std::shared_ptr<ResponseRecord> record) = 0;
    virtual void notify(const std::string& title, const std::string& message) = 0;
    virtual void pin_changed(const std::string& pin) = 0;
};

}  // namespace ondalume
