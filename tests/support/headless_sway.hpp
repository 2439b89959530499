#pragma once
// A private sway for one test: the headless backend with software rendering and one output of
// the size asked for, in a runtime folder of its own, ready (its output and screen copy
// announced) when the constructor returns, stopped by the destructor. sway refuses to run as
// root, so under root it runs as the unprivileged "nobody".

#include <sys/types.h>

#include <string>

namespace ondalume::test {

class HeadlessSway {
public:
    // Throws std::runtime_error when sway cannot be started or does not become ready.
    explicit HeadlessSway(int width = 800, int height = 600);
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    // The compositor's socket as an absolute path, which libwayland takes as a display name.
    const std::string& display_name() const { return display_name_; }

    // sway's IPC socket (what SWAYSOCK names for its own children).
    const std::string& ipc_socket() const { return ipc_socket_; }

    // Ends sway at once (SIGKILL), as a crashed compositor ends.
    void kill();

private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string display_name_;
    std::string ipc_socket_;
};

}  // namespace ondalume::test
