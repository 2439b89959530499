// The listener: the accept loop on TCP 45888 and the threads the service owns.

#include <algorithm>
#include <cstring>

#include "app/host/host_connection.hpp"
#include "app/host/host_service.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/tcp_stream.hpp"

namespace ondalume {
namespace {

constexpr const char* STATUS_READY = "Pronto na rede local";
constexpr const char* STATUS_TROUBLE = "Rede local com falha; tentando de novo";
// A failing accept (no descriptors left, no memory) is tried again after this pause.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::seconds(1);

}  // namespace

void HostService::_spawn(std::function<void()> body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(threads_mutex_);
    threads_.push_back({std::thread([body = std::move(body), finished] {
                            body();
                            *finished = true;
                        }),
                        finished});
}

void HostService::_reap_finished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(threads_mutex_);
        auto split = std::stable_partition(threads_.begin(), threads_.end(),
                                           [](const OwnedThread& t) { return !*t.finished; });
        for (auto it = split; it != threads_.end(); ++it) {
            done.push_back(std::move(it->thread));
        }
        threads_.erase(split, threads_.end());
    }
    for (auto& thread : done) {
        thread.join();
    }
}

void HostService::_accept_loop() {
    bool in_trouble = false;
    while (!stopping_) {
        std::unique_ptr<TcpStream> stream;
        try {
            stream = listener_->accept(std::chrono::seconds(1));
        } catch (const std::exception& error) {
            if (stopping_) {
                break;
            }
            // Out of descriptors or memory, a network hiccup: the listener stays, the window
            // says so, and accepting resumes when the cause goes away.
            if (!in_trouble) {
                in_trouble = true;
                log_failure("host", "", std::string("accept: ") + error.what());
                events_.host_status(STATUS_TROUBLE, false);
            }
            if (SystemClock::instance().wait_for(stop_event_, ACCEPT_RETRY_PAUSE)) {
                break;
            }
            continue;
        }
        if (in_trouble) {
            in_trouble = false;
            events_.host_status(STATUS_READY, true);
        }
        _reap_finished();
        if (!stream || stopping_) {
            continue;
        }
        std::string origin = stream->peer_address();
        auto shared = std::make_shared<std::unique_ptr<Stream>>(std::move(stream));
        _spawn([this, shared, origin] {
            _handle_connection(std::move(*shared), origin, std::nullopt, "", "", "");
        });
    }
}

}  // namespace ondalume
