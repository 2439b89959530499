#pragma once
// Helpers for the session widget tests: waiting while Qt delivers queued signals, and opening a
// RemoteSession against a port on 127.0.0.1 with its downloads in a folder of the test.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/controller/engine/session_engine.hpp"
#include "app/controller/widgets/remote_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {

using namespace std::chrono_literals;

// Runs the event loop until done() holds or the time is up; true when it holds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

// Empties the settings store (the test program points it at a private folder).
void clear_settings();
void store_setting(const QString& key, const QString& value);
QString stored_setting(const QString& key);

// Access-log events reported by a session, in order.
class SessionLog {
public:
    AccessLogCallback callback();
    std::vector<std::string> file_steps() const;  // "direction/phase" of each file_transfer

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> entries_;
};

PeerRecord local_peer(std::uint16_t port);

// A shown session panel connected (or connecting) to 127.0.0.1:port.
std::unique_ptr<RemoteSession> open_session(std::uint16_t port, const std::string& host_id,
                                            const std::string& pin, const TempDir& home,
                                            SessionCallbacks callbacks = {},
                                            SessionOptions options = {});

}  // namespace ondalume::test
