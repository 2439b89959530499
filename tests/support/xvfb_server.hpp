#pragma once
// A private X server for one test: Xvfb started on a display number it picks itself (so tests
// run in parallel), ready to accept connections when the constructor returns, killed by the
// destructor.

#include <sys/types.h>

#include <string>

namespace ondalume::test {

class XvfbServer {
public:
    // Throws std::runtime_error when Xvfb cannot be started or does not become ready.
    explicit XvfbServer(int width = 1600, int height = 900);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display_name() const { return display_name_; }

private:
    pid_t pid_ = -1;
    std::string display_name_;
};

}  // namespace ondalume::test
