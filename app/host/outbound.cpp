/*
 * Queues outgoing frames in three lanes and writes them from a single writer thread. write_frame
 * routes each frame by kind. S, T, R and C take the one picture slot and wait until written, D
 * waits for room among FILE_QUEUE_CHUNKS, and every other kind goes to the byte-bounded control
 * deque. One mutex and one condition variable guard all state, and every change notifies it. _run
 * takes control messages first, then alternates chunks and pictures, and writes with the lock
 * released. say_last, flush_and_close and close make up the ending.
 */
#include "app/host/outbound.hpp"

#include "protocol/diagnostic_log.hpp"
#include "protocol/errors.hpp"

namespace ondalume {
namespace {

constexpr const char* CLOSED_TEXT = "Conexão encerrada";

}  // namespace

Outbound::Outbound(FrameIO& channel, std::string session)
    : channel_(channel), session_(std::move(session)) {}

// close() wakes the writer out of its wait so it can leave its loop; without it the join could
// block forever.
Outbound::~Outbound() {
    close();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void Outbound::start() {
    std::lock_guard lock(mutex_);
    if (!writer_.joinable()) {
        writer_ = std::thread([this] { _run(); });
    }
}

bool Outbound::closing() const {
    std::lock_guard lock(mutex_);
    return closed_ || last_said_;
}

// The caller's send mutex is not needed here, because mutex_ guards the lanes and only the writer
// thread writes to channel_.
void Outbound::write_frame(char kind, ByteView payload, std::mutex*) {
    switch (kind) {
        case 'S':
        case 'T':
        case 'R':
        case 'C':
            _send_screen(kind, payload);
            break;
        case 'D':
            _send_file_chunk(kind, payload);
            break;
        default:
            _queue_control(kind, payload);
            break;
    }
}

// Any exception, from encoding or from a closed or overfull queue, becomes false.
bool Outbound::post(const nlohmann::json& message) noexcept {
    try {
        send_json(*this, message);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Outbound::_queue_control(char kind, ByteView payload) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || last_said_) {
            throw ConnectionError(CLOSED_TEXT);
        }
        // For example, with 4,194,000 bytes already queued, a 500-byte message would reach
        // 4,194,500 bytes, which is over the 4,194,304 limit, so the connection closes.
        if (control_bytes_ + payload.size() <= CONTROL_QUEUE_BYTES) {
            control_.push_back({kind, Bytes(payload.begin(), payload.end())});
            control_bytes_ += payload.size();
            changed_.notify_all();
            return;
        }
    }
    // The peer has not read for a long while; waiting for it would hold up whoever sends.
    log_failure("host", session_, "fila de saída cheia: o outro lado parou de ler");
    // Called after the lock is released, because close() takes mutex_ itself.
    close();
    throw ConnectionError(CLOSED_TEXT);
}

void Outbound::_send_file_chunk(char kind, ByteView payload) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || last_said_ || files_.size() < FILE_QUEUE_CHUNKS; });
    if (closed_ || last_said_) {
        throw ConnectionError(CLOSED_TEXT);
    }
    files_.push_back({kind, Bytes(payload.begin(), payload.end())});
    changed_.notify_all();
}

void Outbound::_send_screen(char kind, ByteView payload) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || last_said_ || screen_queued_ == 0; });
    if (closed_ || last_said_) {
        throw ConnectionError(CLOSED_TEXT);
    }
    // Tickets start at 1, so 0 keeps meaning an empty slot.
    const std::uint64_t mine = ++screen_tickets_;
    screen_queued_ = mine;
    screen_kind_ = kind;
    // Only a view of the caller's buffer is kept; the caller stays blocked below until the writer
    // is done with it.
    screen_view_ = payload;
    changed_.notify_all();
    // Written, or dropped by an ending; never while the writer still reads the buffer.
    changed_.wait(lock, [&] { return screen_queued_ != mine && screen_writing_ != mine; });
    // screen_written_ is set only by a successful write; if say_last() or a close emptied the slot
    // first, this ticket was never written.
    if (screen_written_ != mine) {
        throw ConnectionError(CLOSED_TEXT);
    }
}

bool Outbound::say_last(const nlohmann::json& farewell) noexcept {
    std::string text;
    try {
        // Encoding happens before the lock is taken, so a throwing encoder leaves the queues
        // untouched.
        text = encode_json(farewell);
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (closed_ || last_said_) {
        return false;
    }
    last_said_ = true;
    files_.clear();
    screen_queued_ = 0;
    control_.push_back({'J', Bytes(text.begin(), text.end())});
    // The farewell is queued even beyond CONTROL_QUEUE_BYTES.
    control_bytes_ += text.size();
    changed_.notify_all();
    return true;
}

void Outbound::flush_and_close(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool farewell_written = false;
    {
        std::unique_lock lock(mutex_);
        const auto done = [&] { return closed_ || (!_has_work() && !writing_); };
        // This is true only if the queues drained before the deadline and the writer then wrote
        // the farewell.
        farewell_written = changed_.wait_until(lock, deadline, done) && said_;
    }
    if (farewell_written) {
        // The last bytes are written; until the peer has them, a close could turn them into a
        // reset (unread input left behind makes the kernel send one) and the farewell is lost.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) {
            channel_.stream().wait_sent(left);
        }
        channel_.stream().shutdown();  // the farewell's writer left the stream open
    }
    close();
}

void Outbound::close() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        _close_locked();
    }
    channel_.stream().shutdown();
}

void Outbound::_close_locked() {
    closed_ = true;
    files_.clear();
    control_.clear();
    control_bytes_ = 0;
    screen_queued_ = 0;
    changed_.notify_all();
}

bool Outbound::_has_work() const {
    return !control_.empty() || !files_.empty() || screen_queued_ != 0;
}

void Outbound::_run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closed_ || _has_work(); });
        if (closed_) {
            break;
        }
        Lane lane = Lane::none;
        Chunk chunk{0, {}};
        if (!control_.empty()) {
            lane = Lane::control;
            chunk = std::move(control_.front());
            control_.pop_front();
            control_bytes_ -= chunk.bytes.size();
        } else if (!files_.empty() && (file_turn_ || screen_queued_ == 0)) {
            lane = Lane::file;
            chunk = std::move(files_.front());
            files_.pop_front();
            file_turn_ = false;
        } else {
            lane = Lane::screen;
            // Freeing the slot lets the next screen sender queue its picture while this one is
            // still being written.
            screen_writing_ = screen_queued_;
            screen_queued_ = 0;
            file_turn_ = true;
        }
        // The farewell is the last control message once say_last() ran and nothing follows.
        const bool last = lane == Lane::control && last_said_ && control_.empty();
        // Kind and view are copied into locals, because a new screen sender may overwrite
        // screen_kind_ and screen_view_ once the lock is released.
        const char kind = lane == Lane::screen ? screen_kind_ : chunk.kind;
        const ByteView bytes = lane == Lane::screen ? screen_view_ : ByteView(chunk.bytes);
        writing_ = true;
        changed_.notify_all();  // room in the file lane
        lock.unlock();
        std::string failure;
        try {
            channel_.write_frame(kind, bytes, nullptr);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        lock.lock();
        writing_ = false;
        if (lane == Lane::screen) {
            if (failure.empty()) {
                screen_written_ = screen_writing_;
            }
            screen_writing_ = 0;
        }
        changed_.notify_all();
        // A write that fails after close() is the expected result of the shutdown, so it is not
        // logged.
        if (!failure.empty() && !closed_) {
            log_failure("host", session_, "falha ao enviar: " + failure);
            break;
        }
        if (last) {
            // Said all there is to say. The stream stays open for flush_and_close(), which
            // waits until the peer has the farewell before it shuts the stream.
            said_ = true;
            break;
        }
    }
    // Only an ending caused by a failed write shuts the stream here; close() already shut it, and
    // after the farewell flush_and_close() shuts it.
    const bool shut = !closed_ && !said_;
    _close_locked();
    lock.unlock();
    if (shut) {
        channel_.stream().shutdown();
    }
}

}  // namespace ondalume
