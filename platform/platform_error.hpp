#pragma once
// The error every platform backend throws when the desktop cannot be reached or refuses a
// request (no display, a lost display connection, an unsupported pixel format, a file the
// system would not write). The message is a user-facing Portuguese text; for file-system
// failures it ends with the system's own description.

#include <stdexcept>

namespace ondalume {

class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ondalume
