#pragma once
// One connection seen by the host service: its stream, the secure channel and its way out
// (Outbound) once the handshake is done, the session state shared by its command loop and
// screen sender, its file worker, and the keys and buttons it holds. Shared through
// std::shared_ptr by the connection thread, the screen sender and whoever ends it; the last
// user frees it.
//
// Ending (end(), any thread, never waits): input from the connection is ignored from that
// moment, the farewell is queued, and the reader is woken so that the connection's own thread
// runs its clean-up, which gives the farewell FAREWELL_LIMIT and closes the socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/clock.hpp"
#include "app/core/files/file_rules.hpp"
#include "app/host/file_service.hpp"
#include "app/host/held_input.hpp"
#include "app/host/host_service.hpp"
#include "app/host/outbound.hpp"
#include "app/host/session_state.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "protocol/stream.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {

struct HostService::Connection {
    explicit Connection(InputInjector* input) : held(input) {}

    std::unique_ptr<Stream> stream;
    std::unique_ptr<FrameIO> channel;  // the secure channel (plain frames when detached)
    std::string origin;
    std::shared_ptr<SessionState> state = std::make_shared<SessionState>();

    // Set from any thread: the connection's threads end, and no input is injected any more.
    std::atomic<bool> stop{false};
    Event closed;  // set once the connection ends; never cleared
    // The screen sender's doorbell: rung by drawing on the desktop and by the end of the
    // connection (after `stop` is set); the sender clears it.
    Event screen_bell;

    // Under the registry mutex.
    std::string token;
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
    bool handshake_done = false;  // holds one of the few places after the handshake
    bool code_ok = false;         // presented a right code or resume token: never evicted
    bool evicted = false;         // gave its place to a newcomer; no longer counts
    bool admitted = false;
    bool superseded = false;  // a resumption took its session over

    // Command-loop thread only.
    std::unique_ptr<IncomingFileWriter> upload;
    HeldInput held;

    std::thread sender;                   // joined by the clean-up
    std::unique_ptr<SessionFiles> files;  // created before the command loop starts

    // The way out, once the handshake is done.
    // Callers keep the Connection alive while they use it (the channel lives there).
    std::shared_ptr<Outbound> out() {
        std::lock_guard lock(io_mutex_);
        return out_;
    }
    Outbound& open_out(const std::string& session) {
        std::lock_guard lock(io_mutex_);
        out_ = std::make_shared<Outbound>(*channel, session);
        out_->start();
        if (ended_) {
            out_->close();
        }
        return *out_;
    }

    // Ends the connection without waiting: input stops, the farewell (when there is a way
    // out and a reason) is queued, the reader wakes. The connection's thread closes it.
    void end(std::optional<std::string_view> farewell) noexcept {
        // `stop` is raised under the lock that the clean-up's out() takes: a command loop that
        // sees it and closes finds the farewell already queued, never an empty way out.
        std::lock_guard lock(io_mutex_);
        stop = true;
        closed.set();
        screen_bell.set();
        ended_ = true;
        if (out_ && farewell) {
            out_->say_last(make_session_ended(*farewell));
        } else if (out_) {
            out_->close();
        }
        if (stream) {
            if (out_ && farewell) {
                stream->shutdown_read();
            } else {
                stream->shutdown();
            }
        }
    }

    // Closes at once, in both directions, without a word.
    void cut() noexcept { end(std::nullopt); }

    // The clean-up's part: the farewell gets its limit, then the socket is shut down and
    // released. Connection thread only.
    void close_within(std::chrono::milliseconds limit) {
        stop = true;
        closed.set();
        screen_bell.set();
        auto way_out = out();
        if (way_out) {
            way_out->flush_and_close(limit);
        }
        if (stream) {
            stream->shutdown();
        }
    }

    // Drops the way out (its writer is joined by whoever lets go of it last, after close) and
    // releases the socket. Connection thread only.
    void release() {
        std::shared_ptr<Outbound> way_out;
        {
            std::lock_guard lock(io_mutex_);
            way_out = std::move(out_);
        }
        way_out.reset();
        if (stream) {
            stream->close();
        }
    }

private:
    std::mutex io_mutex_;
    std::shared_ptr<Outbound> out_;
    bool ended_ = false;
};

}  // namespace ondalume
