// The ScreenCast portal for real: xdg-desktop-portal with sway's backend and PipeWire, on a
// session bus of the test's own, beside a private headless sway.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/platform_error.hpp"
#include "platform/wayland/portal_screencast.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/portal_stack.hpp"

namespace ondalume {
namespace {

using namespace std::chrono_literals;

// DBUS_SESSION_BUS_ADDRESS for one test, put back afterwards.
class SessionBus {
public:
    explicit SessionBus(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        set(address);
    }
    ~SessionBus() { set(saved_.value_or("")); }

private:
    static void set(const std::string& value) {
        if (value.empty()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", value.c_str(), 1);
        }
    }
    std::optional<std::string> saved_;
};

// The exchange with the real portal, as far as this machine lets it go: Debian 12's
// xdg-desktop-portal-wlr (0.7) answers CreateSession and SelectSources on a headless sway, with
// the options as sent, but cannot start a cast on a software-rendered output ("unable to receive
// a valid format from wlr_screencopy" in its log) and refuses Start. The session must carry the
// options through, and the refusal must reach the caller as a plain error, in bounded time.
TEST(ScreenCastPortal, asks_the_real_portal_for_one_hidden_cursor_monitor_kept_until_revoked) {
    test::HeadlessSway sway(800, 600);
    test::PortalStack portal(sway.display_name());
    SessionBus bus(portal.bus_address());

    const auto start = std::chrono::steady_clock::now();
    try {
        portal::ScreenCastSession::open("", 15s);
        FAIL() << "the portal started a cast here: extend this test to the PipeWire stream";
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "O portal de captura de tela recusou o pedido");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

    const std::string backend = portal.log("xdg-desktop-portal-wlr");
    for (const char* line :
         {"create session method invoked", "select sources method invoked", "option types:1",
          "option multiple: 0", "option cursor_mode:1", "option persist_mode:2",
          "start method invoked", "session closed"}) {
        EXPECT_NE(backend.find(line), std::string::npos) << line << "\n" << backend;
    }
}

TEST(ScreenCastPortal, no_bus_or_no_portal_is_a_clear_error_in_bounded_time) {
    {
        SessionBus none("");
        EXPECT_THROW(portal::ScreenCastSession::open("", 2s), PlatformError);
    }
    {
        SessionBus nowhere("unix:path=/nonexistent/bus");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(portal::ScreenCastSession::open("", 2s), PlatformError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

}  // namespace
}  // namespace ondalume
