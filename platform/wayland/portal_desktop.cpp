#include "platform/wayland/portal_desktop.hpp"

#include <utility>

#include "platform/platform_error.hpp"

namespace ondalume {

PortalDesktop::PortalDesktop(Options options)
    : options_(std::move(options)), linger_([this] { _linger_loop(); }) {}

PortalDesktop::~PortalDesktop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    linger_.join();
}

void PortalDesktop::_linger_loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, LINGER / 2);
        if (stop_) break;
        if (access_ && access_.use_count() == 1) {
            // Idle at two looks in a row: no holder for at least half of LINGER.
            if (idle_seen_) {
                auto closing = std::move(access_);
                idle_seen_ = false;
                lock.unlock();
                closing.reset();  // closes the portal's session
                lock.lock();
            } else {
                idle_seen_ = true;
            }
        } else {
            idle_seen_ = false;
        }
    }
}

std::shared_ptr<PortalDesktop::Access> PortalDesktop::current() {
    std::lock_guard lock(mutex_);
    return access_;
}

void PortalDesktop::forget(const std::shared_ptr<Access>& broken) {
    std::shared_ptr<Access> dropped;
    {
        std::lock_guard lock(mutex_);
        if (access_ == broken) dropped = std::move(access_);
    }
}

std::shared_ptr<PortalDesktop::Access> PortalDesktop::acquire() {
    if (auto open = current()) {
        return open;
    }
    std::lock_guard opening(open_mutex_);
    if (auto open = current()) {
        return open;  // opened by another caller while this one waited
    }
    std::string token;
    if (options_.grants.load) {
        try {
            token = options_.grants.load();
        } catch (const std::exception&) {
            token.clear();  // an unreadable grant only means the dialog again
        }
    }
    auto session =
        portal::ScreenCastSession::open(token, options_.dialog_limit, options_.with_input);
    const std::string& next = session->restore_token();
    if (options_.grants.save && !next.empty() && next != token) {
        try {
            options_.grants.save(next);
        } catch (const std::exception&) {
            // Not kept: the next access shows the dialog again, nothing worse.
        }
    }
    auto access = std::make_shared<Access>();
    access->cast = session->streams().front();
    access->session = std::move(session);
    std::lock_guard lock(mutex_);
    access_ = access;
    idle_seen_ = false;
    return access;
}

}  // namespace ondalume
