#pragma once
// The two failure kinds of the update client.
//
// UpdateError: the update itself is refused (bad manifest, bad signature, wrong platform or role,
//              a size or digest that does not match, a URL that is not allowed, missing
//              configuration). Its message is the Portuguese text shown to the user. A check
//              stops at the first UpdateError and does not try another server.
// UpdateTransportError: the server could not be reached or did not serve the file (name
//              resolution, connection, TLS, HTTP error status, time-out, a body that is not
//              JSON). A check remembers it and tries the next server.

#include <stdexcept>
#include <string>

namespace ondalume {

class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UpdateTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ondalume
