#pragma once
// The desktop as the portals show it (GNOME, KDE): one portal session for the whole process,
// opened when a capture or the injector first needs it and shared by them, so that the person
// answers one dialog for the picture and the control together.
//
// Consent order: nothing is opened by making this object, a capture or an injector; the
// portal's dialog comes with the first grab, monitor list or input, which the host only asks
// for once the person has allowed the access in Ondalume's own panel.
//
// The session stays open while a capture or an input call holds it, and for LINGER after the
// last one let go (the host lists the monitors with one capture, then streams with another),
// then closes, which also takes the compositor's "sharing" indicator away.
//
// Restore token: the portal's token for the person's choice is read from and kept in the
// grant store (a host setting), so that a later access may skip the dialog where the portal
// remembers it. It is never logged.
//
// Threads: every method may be called from any thread. A first acquire() waits for the
// person's answer, at most dialog_limit; a second caller meanwhile waits for the same answer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/wayland/portal_screencast.hpp"

namespace ondalume {

// Where the portal's restore token is kept between runs; either function may be empty.
struct PortalGrantStore {
    std::function<std::string()> load;
    std::function<void(const std::string&)> save;
};

class PortalDesktop {
public:
    static constexpr std::chrono::seconds LINGER{10};

    struct Options {
        bool with_input = false;  // a RemoteDesktop session (picture and control)
        PortalGrantStore grants;
        // The whole exchange, the person's answer in the dialog included.
        std::chrono::milliseconds dialog_limit{std::chrono::minutes(2)};
    };

    // One opened session: the portal's, and the monitor it casts.
    struct Access {
        std::unique_ptr<portal::ScreenCastSession> session;
        portal::CastStream cast;
    };

    explicit PortalDesktop(Options options);
    ~PortalDesktop();  // closes the session, if open, without waiting on the portal's answer
    PortalDesktop(const PortalDesktop&) = delete;
    PortalDesktop& operator=(const PortalDesktop&) = delete;

    bool with_input() const { return options_.with_input; }

    // The open session, opening it (the portal's dialog) when there is none. Throws
    // PlatformError: the person refused, no answer in time, no portal.
    std::shared_ptr<Access> acquire();
    // The open session, or nothing; never opens one.
    std::shared_ptr<Access> current();
    // A holder found the session broken (its stream lost, the portal gone): the next acquire()
    // opens a new one.
    void forget(const std::shared_ptr<Access>& broken);

private:
    void _linger_loop();

    Options options_;
    std::mutex open_mutex_;  // one opening at a time; held through the dialog
    std::mutex mutex_;       // the fields below
    std::condition_variable wake_;
    std::shared_ptr<Access> access_;
    bool idle_seen_ = false;  // the last look found no holder but this object
    bool stop_ = false;
    std::thread linger_;
};

}  // namespace ondalume
