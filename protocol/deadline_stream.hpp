#pragma once
// A Stream with one absolute deadline for everything read and written until the deadline is
// lifted: every operation gets only the time left, so a peer that trickles a byte now and then
// cannot stretch a phase (the handshake and the first message) past its bound. Once lifted,
// calls go straight to the inner stream with the limit it had before (none).
//
// Threads: as the inner stream; lift() is called by the reading thread between operations.
// shutdown(), shutdown_read() and close() may come from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "protocol/errors.hpp"
#include "protocol/stream.hpp"

namespace ondalume {

class DeadlineStream final : public Stream {
public:
    DeadlineStream(std::unique_ptr<Stream> inner, std::chrono::steady_clock::time_point deadline)
        : inner_(std::move(inner)), deadline_(deadline) {}

    // From now on no deadline: the inner stream's time limit is removed.
    void lift() {
        if (active_.exchange(false)) {
            inner_->set_timeout(std::nullopt);
        }
    }

    std::size_t read_some(std::span<std::uint8_t> buffer) override {
        _limit();
        return inner_->read_some(buffer);
    }
    void write_all(std::span<const std::uint8_t> data) override {
        _limit();
        inner_->write_all(data);
    }
    void write_all_gather(std::span<const std::uint8_t> head,
                          std::span<const std::uint8_t> body) override {
        _limit();
        inner_->write_all_gather(head, body);
    }
    void shutdown() override { inner_->shutdown(); }
    void shutdown_read() override { inner_->shutdown_read(); }
    void wait_sent(std::chrono::milliseconds limit) override { inner_->wait_sent(limit); }
    void close() override { inner_->close(); }
    // A limit set while the deadline holds is the deadline's business; afterwards it passes.
    void set_timeout(std::optional<std::chrono::milliseconds> limit) override {
        if (!active_) {
            inner_->set_timeout(limit);
        }
    }
    void set_nodelay(bool on) override { inner_->set_nodelay(on); }
    void set_unsent_limit(std::size_t bytes) override { inner_->set_unsent_limit(bytes); }
    std::string peer_address() const override { return inner_->peer_address(); }

private:
    void _limit() {
        if (!active_) {
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw TimeoutError("Tempo de admissão esgotado");
        }
        inner_->set_timeout(left);
    }

    std::unique_ptr<Stream> inner_;
    const std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> active_{true};
};

}  // namespace ondalume
