// CancelSignal's actions: run once when the signal fires, at once when it has fired already,
// never after their watch is gone; and a chain of signals, as one call's own signal watches its
// caller's.

#include "protocol/name_resolution.hpp"

#include <poll.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace ondalume {
namespace {

TEST(CancelSignal, watches_run_once_on_cancel_and_never_after_they_are_gone) {
    CancelSignal signal;
    std::vector<const char*> ran;
    std::optional<CancelSignal::Watch> kept(signal.watch([&] { ran.push_back("kept"); }));
    {
        const auto dropped = signal.watch([&] { ran.push_back("dropped"); });
    }
    CancelSignal::Watch moved = std::move(*kept);
    kept.reset();  // the moved-from watch unregisters nothing
    EXPECT_TRUE(ran.empty());

    signal.cancel();
    signal.cancel();
    EXPECT_EQ(ran, std::vector<const char*>{"kept"});
    EXPECT_TRUE(signal.cancelled());
    pollfd readable{signal.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 0), 1);

    const auto late = signal.watch([&] { ran.push_back("late"); });
    EXPECT_EQ(ran, (std::vector<const char*>{"kept", "late"})) << "fired already: runs at once";
}

TEST(CancelSignal, a_chained_signal_fires_with_the_one_it_watches) {
    CancelSignal caller;
    CancelSignal stopping;
    CancelSignal call;
    const auto from_caller = caller.watch([&] { call.cancel(); });
    const auto from_stop = stopping.watch([&] { call.cancel(); });
    EXPECT_FALSE(call.cancelled());
    stopping.cancel();
    EXPECT_TRUE(call.cancelled());
    EXPECT_FALSE(caller.cancelled()) << "the chain runs one way";
}

}  // namespace
}  // namespace ondalume
