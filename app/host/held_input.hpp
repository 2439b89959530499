#pragma once
// The keys and buttons one connection holds down on this computer. Every press and release
// of a session goes through here, so that whatever is still held can be let go when the
// session ends, drops, waits for its controller to come back, or has a drag refused by the
// owner's panel: nothing a technician pressed stays pressed after them.
//
// Threads: the connection's command loop injects and its clean-up releases; the GUI thread may
// let go of the keys (release_keys) when the owner's panel takes the keyboard. An internal
// mutex serialises them. The injector itself is shared by every session and serialises
// internally too.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/input_injector.hpp"

namespace ondalume {

class HeldInput {
public:
    explicit HeldInput(InputInjector* input) : input_(input) {}

    void button(MouseButton which, bool down);
    // As InputInjector::key: false when the name names no key here. A press is dropped (and
    // true returned) while `refuse_presses` holds; it is read under the same lock release_keys
    // takes, so a press never slips in after the keys were let go.
    bool key(std::string_view name, bool down, const std::atomic<bool>* refuse_presses = nullptr);

    bool holds_a_button() const;
    std::size_t held_count() const;

    // Releases the buttons still held (where the pointer is).
    void release_buttons() noexcept;
    // Releases the keys still held, so that none of them repeats into what now has the
    // keyboard. Never throws.
    void release_keys() noexcept;
    // Releases every button and key still held. Never throws.
    void release_all() noexcept;

private:
    void _release_buttons() noexcept;
    void _release_keys() noexcept;

    InputInjector* input_;
    mutable std::mutex mutex_;
    std::set<MouseButton> buttons_;
    std::set<std::string, std::less<>> keys_;
};

}  // namespace ondalume
