#pragma once
// One connection seen by the host service: its stream, the secure channel once the handshake is
// done, the send mutex every writer holds for one whole frame, the stop flag its threads watch,
// and the session state shared by its command loop and screen sender. Shared through
// std::shared_ptr by the connection thread, the screen sender and file workers; the last user
// frees it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/clock.hpp"
#include "app/host/file_rules.hpp"
#include "app/host/host_service.hpp"
#include "app/host/session_state.hpp"
#include "protocol/frame.hpp"
#include "protocol/stream.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {

struct HostService::Connection {
    std::uint64_t serial = 0;
    std::unique_ptr<Stream> stream;
    std::unique_ptr<SecureChannel> channel;
    std::mutex send_mutex;
    std::atomic<bool> stop{false};
    std::string token;
    std::string origin;
    std::shared_ptr<SessionState> state = std::make_shared<SessionState>();
    std::thread sender;                           // joined by the connection thread's clean-up
    std::unique_ptr<IncomingFileWriter> upload;   // command-loop thread only
    Event closed;                                 // wakes the screen sender's pacing wait
    std::mutex end_mutex;                         // held while a session_ended is sent
    bool end_told = false;                        // under end_mutex: at most one goes out

    // Sends session_ended with the reason unless one was already sent. A second caller waits
    // until the first one's message is out, so nobody closes the socket under it. Failures are
    // ignored: the connection is closing anyway.
    void tell_end(const char* reason) {
        std::lock_guard lock(end_mutex);
        if (end_told || !channel) {
            return;
        }
        end_told = true;
        try {
            send_json(*channel, {{"type", "session_ended"}, {"reason", reason}}, &send_mutex);
        } catch (const std::exception&) {
        }
    }

    // Shuts the socket down in both directions (a blocked reader or writer returns) and closes
    // it. Safe from any thread, any number of times.
    void close() {
        stop = true;
        closed.set();
        if (stream) {
            stream->shutdown();
            stream->close();
        }
    }
};

}  // namespace ondalume
