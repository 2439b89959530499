#pragma once
// Error kinds of every exchange with the relay. Messages are the user-facing Portuguese texts.
//
// RelayError:             the relay refused (its own `error` text, and its `code` when it sent
//                         one), its reply was invalid or over-long, or the local configuration
//                         forbids connecting (no code).
// PasswordChangeRequired: the relay accepted the credentials of a provisional password that
//                         must be replaced first. Deliberately not a RelayError.
// Connection failures (refused, closed, timed out) stay ConnectionError / TimeoutError.

#include <stdexcept>
#include <string>
#include <utility>

namespace ondalume {

class RelayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    RelayError(const std::string& text, std::string code)
        : std::runtime_error(text), code_(std::move(code)) {}

    // The relay's refusal code; empty for local failures and relays that send none.
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

class PasswordChangeRequired : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ondalume
