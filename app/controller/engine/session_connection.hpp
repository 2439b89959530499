#pragma once
// The engine's view of one connection, shared by its .cpp files (not part of the public API).

#include <memory>
#include <mutex>

#include "app/controller/engine/session_engine.hpp"
#include "protocol/stream.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {

// One TCP connection (or relay tunnel) of the session: the stream, the secure channel once the
// handshake is done, and the send mutex that every sender holds for one whole frame. Shared by
// the worker, the GUI thread and upload workers; the last user frees it.
struct SessionEngine::Connection {
    std::unique_ptr<Stream> stream;
    std::unique_ptr<SecureChannel> channel;  // set once, under the engine's state mutex
    std::mutex send_mutex;

    // Unblocks every reader and writer; safe from any thread, any number of times.
    void close() noexcept {
        if (stream) {
            stream->shutdown();
            stream->close();
        }
    }
};

}  // namespace ondalume
