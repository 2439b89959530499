#pragma once
// Error kinds of every exchange with the relay. Messages are the user-facing Portuguese texts.
//
// RelayError:             the relay refused (its own `error` text), its reply was invalid or
//                         over-long, or the local configuration forbids connecting.
// PasswordChangeRequired: the relay accepted the credentials of a provisional password that
//                         must be replaced first. Deliberately not a RelayError.
// Connection failures (refused, closed, timed out) stay ConnectionError / TimeoutError.

#include <stdexcept>

namespace ondalume {

class RelayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PasswordChangeRequired : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ondalume
