#pragma once
// A Stream over bytes in memory, shared by tests, fuzzers and benchmarks: reads come from a
// fixed input buffer (then the stream reads as closed by the peer), writes are recorded.
//
// read_chunk bounds every read_some, so callers meet short reads the way a socket delivers them.
// All members are safe to call from several threads.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "protocol/bytes.hpp"
#include "protocol/errors.hpp"
#include "protocol/stream.hpp"

namespace ondalume {

class MemoryStream final : public Stream {
public:
    MemoryStream() = default;
    explicit MemoryStream(Bytes input, std::size_t read_chunk = SIZE_MAX)
        : input_(std::move(input)), read_chunk_(std::max<std::size_t>(read_chunk, 1)) {}

    std::size_t read_some(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(mutex_);
        if (closed_) throw ConnectionError("Conexão encerrada");
        const std::size_t n = std::min({buffer.size(), input_.size() - position_, read_chunk_});
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
        position_ += n;
        return n;
    }

    void write_all(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        if (closed_ || shut_down_) throw ConnectionError("Conexão encerrada");
        written_.insert(written_.end(), data.begin(), data.end());
        ++write_calls_;
    }

    void shutdown() override {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void set_timeout(std::optional<std::chrono::milliseconds> limit) override {
        std::lock_guard lock(mutex_);
        timeout_ = limit;
    }
    void set_nodelay(bool on) override {
        std::lock_guard lock(mutex_);
        nodelay_ = on;
    }
    std::string peer_address() const override { return "127.0.0.1"; }

    // Appends more input, as if the peer had sent it.
    void feed(ByteView more) {
        std::lock_guard lock(mutex_);
        input_.insert(input_.end(), more.begin(), more.end());
    }

    Bytes written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::size_t write_calls() const {
        std::lock_guard lock(mutex_);
        return write_calls_;
    }
    // Input bytes handed out by read_some so far.
    std::size_t bytes_read() const {
        std::lock_guard lock(mutex_);
        return position_;
    }
    std::optional<std::chrono::milliseconds> timeout() const {
        std::lock_guard lock(mutex_);
        return timeout_;
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    Bytes input_;
    std::size_t read_chunk_ = SIZE_MAX;
    std::size_t position_ = 0;
    Bytes written_;
    std::size_t write_calls_ = 0;
    std::optional<std::chrono::milliseconds> timeout_;
    bool nodelay_ = false;
    bool shut_down_ = false;
    bool closed_ = false;
};

}  // namespace ondalume
