#pragma once
// The error family of every connection. Messages are the user-facing Portuguese texts.
//
// ConnectionError: the peer went away or the socket failed; callers close and clean up.
// ProtocolError:   the peer broke framing or the handshake; handled exactly like a dropped
//                  connection (it derives from ConnectionError) and never answered on the wire.

#include <stdexcept>
#include <string>

namespace ondalume {

class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProtocolError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// A socket operation ran past the time limit set on the stream.
class TimeoutError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

}  // namespace ondalume
