#pragma once
// Outbound: the single way out of one host connection. Every frame the host sends on a session
// goes through it, and one writer thread of its own seals and writes them, so that no thread
// that serves a person ever waits on the peer.
//
// Three lanes, drained by the writer in this order of preference:
//   - control (`J` replies, chat, clipboard, cursor, the farewell): queued at once, never
//     waiting; bounded by CONTROL_QUEUE_BYTES. A peer that lets that much pile up is not
//     reading: the connection is closed and the caller told so.
//   - file chunks (`D`): at most FILE_QUEUE_CHUNKS wait; a producer blocks while the lane is
//     full, which is the download's flow control. Chunks and screen frames take turns, so a
//     chunk never waits behind more than one picture.
//   - the screen (`S`, `T`, `R`): one frame at most. The sender's call returns once its frame is
//     written (or the connection closed), so a sender never runs more than a round ahead and
//     its adaptation sees how long the way out took.
//
// Ending: say_last() puts a farewell behind the control messages already queued, drops the
// unsent picture and chunks and refuses everything after it; flush_and_close() gives the queue
// a bounded time to leave and then shuts the stream down whatever the peer does.
//
// Threads: any thread may send. write_frame (the FrameIO face) is what send_frame/send_json
// call; read_frame forwards to the channel for the connection's single reader. close() may be
// called from any thread, the writer included; the destructor joins the writer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/frame.hpp"

namespace ondalume {

inline constexpr std::size_t CONTROL_QUEUE_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t FILE_QUEUE_CHUNKS = 4;
// What the kernel may hold unsent for a connection (Stream::set_unsent_limit). Without it a
// write returns as soon as the socket's buffer takes it, and on a slow link that buffer holds
// seconds of old pictures ahead of the newest; with it a picture's write lasts as long as the
// link needs, which the screen's adaptation reads. A few milliseconds of a LAN's bytes: the
// writer refills long before the bytes on their way run out.
inline constexpr std::size_t UNSENT_LIMIT_BYTES = 32 * 1024;

class Outbound final : public FrameIO {
public:
    // channel: the sealed frame stream (it outlives this object). session: for log lines.
    Outbound(FrameIO& channel, std::string session);
    ~Outbound() override;
    Outbound(const Outbound&) = delete;
    Outbound& operator=(const Outbound&) = delete;

    // Starts the writer thread. Frames queued before are kept and sent then.
    void start();

    // S, T and R wait until written; D waits for room; every other kind is queued at once.
    // Throws ConnectionError "Conexão encerrada" once the connection is closing or closed.
    void write_frame(char kind, ByteView payload, std::mutex* send_mutex) override;
    void read_frame(Frame& out) override { channel_.read_frame(out); }
    Stream& stream() override { return channel_.stream(); }

    // The file lane as a frame stream of its own: every frame written through it (chunks and
    // the messages that open and close a transfer) waits for room and leaves in the order
    // written, so a `download_end` never overtakes the chunks before it.
    FrameIO& file_lane() { return file_lane_; }

    // A control message that reports instead of throwing: false when it was not queued.
    bool post(const nlohmann::json& message) noexcept;

    // The last message: queued after the control messages already waiting; the picture and
    // the file chunks not yet written are dropped, and nothing is taken afterwards. Only the
    // first call counts; false when the connection was already closing.
    bool say_last(const nlohmann::json& farewell) noexcept;

    // Waits up to `limit` for everything queued to be written (and, after a farewell, for the
    // peer to acknowledge it), then close() and shuts the stream down.
    void flush_and_close(std::chrono::milliseconds limit);

    // Shuts the stream down in both directions and wakes every waiting sender. Idempotent.
    void close() noexcept;

    bool closing() const;

private:
    struct Chunk {
        char kind;
        Bytes bytes;
    };
    enum class Lane { none, control, file, screen };

    void _run();
    bool _has_work() const;
    // Marks the way out closed and drops everything unsent; the caller holds mutex_.
    void _close_locked();
    void _queue_control(char kind, ByteView payload);
    void _send_screen(char kind, ByteView payload);
    void _send_file_chunk(char kind, ByteView payload);

    class FileLane final : public FrameIO {
    public:
        explicit FileLane(Outbound& out) : out_(out) {}
        void write_frame(char kind, ByteView payload, std::mutex*) override {
            out_._send_file_chunk(kind, payload);
        }
        void read_frame(Frame& frame) override { out_.read_frame(frame); }
        Stream& stream() override { return out_.stream(); }

    private:
        Outbound& out_;
    };

    FrameIO& channel_;
    const std::string session_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;     // the stream is shut down; nothing more is written
    bool last_said_ = false;  // a farewell is queued; nothing more is taken
    bool said_ = false;       // the farewell is written; flush_and_close() shuts the stream
    bool writing_ = false;    // the writer is inside a write
    std::deque<Chunk> control_;
    std::size_t control_bytes_ = 0;
    std::deque<Chunk> files_;
    // The picture: its sender waits while its ticket is queued or being written, so the
    // writer may read the sender's own buffer without a copy.
    std::uint64_t screen_queued_ = 0;   // ticket waiting for the writer, 0 for none
    std::uint64_t screen_writing_ = 0;  // ticket inside a write, 0 for none
    std::uint64_t screen_written_ = 0;  // last ticket written whole
    std::uint64_t screen_tickets_ = 0;
    char screen_kind_ = 0;
    ByteView screen_view_;
    bool file_turn_ = false;  // chunks and pictures take turns
    FileLane file_lane_{*this};
    std::thread writer_;
};

}  // namespace ondalume
