#pragma once
// The keys and buttons one connection holds down on this computer. Every press and release
// of a session goes through here, so that whatever is still held can be let go when the
// session ends, drops, waits for its controller to come back, or has a drag refused by the
// owner's panel: nothing a technician pressed stays pressed after them.
//
// Threads: the connection's command loop injects; its clean-up releases, on the same thread.
// The injector itself is shared by every session and serialises internally.

#include <set>
#include <string>
#include <string_view>

#include "platform/input_injector.hpp"

namespace ondalume {

class HeldInput {
public:
    explicit HeldInput(InputInjector* input) : input_(input) {}

    void button(MouseButton which, bool down);
    // As InputInjector::key: false when the name names no key here.
    bool key(std::string_view name, bool down);

    bool holds_a_button() const { return !buttons_.empty(); }
    std::size_t held_count() const { return buttons_.size() + keys_.size(); }

    // Releases the buttons still held (where the pointer is).
    void release_buttons() noexcept;
    // Releases every button and key still held. Never throws.
    void release_all() noexcept;

private:
    InputInjector* input_;
    std::set<MouseButton> buttons_;
    std::set<std::string, std::less<>> keys_;
};

}  // namespace ondalume
