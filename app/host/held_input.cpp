/*
 * Keeps track of the buttons and keys one connection holds down, on top of the shared injector.
 * button and key forward each event and record presses, dropping the entry on release, all under
 * one mutex. The release methods send a release for each recorded entry and then empty the sets.
 * With a null injector, button and key do nothing and the release paths only clear the sets.
 */
#include "app/host/held_input.hpp"

#include "protocol/diagnostic_log.hpp"

namespace ondalume {

void HeldInput::button(MouseButton which, bool down) {
    std::lock_guard lock(mutex_);
    if (input_ == nullptr) {
        return;
    }
    // The injection comes first, so if it throws the set is left unchanged.
    input_->button(which, down);
    if (down) {
        buttons_.insert(which);
    } else {
        buttons_.erase(which);
    }
}

bool HeldInput::key(std::string_view name, bool down, const std::atomic<bool>* refuse_presses) {
    std::lock_guard lock(mutex_);
    if (input_ == nullptr) {
        return false;
    }
    // A refused press returns true, so the caller does not take it for an unknown key name.
    if (down && refuse_presses != nullptr && refuse_presses->load()) {
        return true;
    }
    const bool known = input_->key(name, down);
    // Only presses the injector knows are recorded. A release was already forwarded above and
    // removes the name whether or not the injector knew it.
    if (known && down) {
        keys_.emplace(name);
    } else if (!down) {
        if (auto it = keys_.find(name); it != keys_.end()) {
            keys_.erase(it);
        }
    }
    return known;
}

bool HeldInput::holds_a_button() const {
    std::lock_guard lock(mutex_);
    return !buttons_.empty();
}

std::size_t HeldInput::held_count() const {
    std::lock_guard lock(mutex_);
    return buttons_.size() + keys_.size();
}

void HeldInput::release_buttons() noexcept {
    std::lock_guard lock(mutex_);
    _release_buttons();
}

void HeldInput::release_keys() noexcept {
    std::lock_guard lock(mutex_);
    _release_keys();
}

void HeldInput::release_all() noexcept {
    std::lock_guard lock(mutex_);
    _release_buttons();
    _release_keys();
}

void HeldInput::_release_buttons() noexcept {
    if (input_ == nullptr) {
        buttons_.clear();
        return;
    }
    for (MouseButton which : buttons_) {
        // Each release is tried on its own, so one failure does not keep the rest held. The set is
        // cleared afterwards either way.
        try {
            input_->button(which, false);
        } catch (const std::exception& error) {
            log_failure("host", "", std::string("soltar botão: ") + error.what());
        }
    }
    buttons_.clear();
}

void HeldInput::_release_keys() noexcept {
    if (input_ != nullptr) {
        for (const auto& name : keys_) {
            try {
                input_->key(name, false);
            } catch (const std::exception& error) {
                log_failure("host", "", std::string("soltar tecla: ") + error.what());
            }
        }
    }
    keys_.clear();
}

}  // namespace ondalume
