#pragma once
// One reliable, ordered byte stream: a TCP socket on the LAN or a TLS tunnel through the relay.
// Everything above it (frame codec, handshake, SecureChannel) is written against this interface,
// so a relay tunnel carries a session exactly like a LAN socket.
//
// Threads: one thread reads while others may write; writers serialise through the connection's
// send mutex (held by the caller). shutdown() and close() may be called from any thread to
// unblock a reader.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondalume {

class Stream {
public:
    virtual ~Stream() = default;

    // Reads at least one byte into buffer and returns the count; 0 means the peer closed.
    // Throws TimeoutError when a time limit is set and runs out, ConnectionError on failure.
    virtual std::size_t read_some(std::span<std::uint8_t> buffer) = 0;

    // Writes every byte or throws ConnectionError (TimeoutError past the time limit).
    virtual void write_all(std::span<const std::uint8_t> data) = 0;

    // Writes head then body as if they were one buffer, in a single write where the stream can
    // gather (a frame header and its payload leave in one segment, without copying the
    // payload). The default joins both into one buffer and calls write_all once.
    virtual void write_all_gather(std::span<const std::uint8_t> head,
                                  std::span<const std::uint8_t> body) {
        std::vector<std::uint8_t> joined;
        joined.reserve(head.size() + body.size());
        joined.insert(joined.end(), head.begin(), head.end());
        joined.insert(joined.end(), body.begin(), body.end());
        write_all(joined);
    }

    // Shuts down both directions; blocked readers and writers return. Never throws.
    virtual void shutdown() = 0;
    // Ends the receiving direction only: a blocked reader returns as at the end of the stream,
    // while writing goes on (a last message can still leave). Never throws. Streams that cannot
    // do that shut down both directions.
    virtual void shutdown_read() { shutdown(); }
    // Waits, at most `limit`, until the peer has acknowledged every byte written so far (the
    // kernel's send queue is empty), so that closing right after cannot lose the last bytes to
    // a reset the close sends when unread data is left. Never throws. Streams without a socket
    // of their own return at once.
    virtual void wait_sent(std::chrono::milliseconds limit) { (void)limit; }
    // Releases the socket. Never throws; further calls do nothing.
    virtual void close() = 0;

    // A limit for every following read and write; std::nullopt removes it.
    virtual void set_timeout(std::optional<std::chrono::milliseconds> limit) = 0;
    virtual void set_nodelay(bool on) = 0;
    // Lets at most `bytes` wait in the kernel unsent (TCP_NOTSENT_LOWAT): a write returns once
    // its bytes fit under the limit, so the writer keeps pace with what the link really carries
    // instead of filling the socket's send buffer, which on a slow link holds seconds of data.
    // Bytes already on their way (sent, not yet acknowledged) are not counted. Streams without
    // a socket of their own ignore it. Never throws.
    virtual void set_unsent_limit(std::size_t bytes) { (void)bytes; }

    // Dotted IPv4 (or IPv6) text of the remote end, empty when unknown.
    virtual std::string peer_address() const = 0;
};

}  // namespace ondalume
