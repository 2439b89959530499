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

// A private phoc (the wlroots compositor of the Phosh desktop) for one test: the headless
// backend with software rendering, one output of the size asked for, and Xwayland, in a runtime
// folder of its own; ready (its output and screen copy announced, its X display answering) when
// the constructor returns, stopped with everything it started by the destructor. A wlroots
// desktop without sway's IPC: nothing tells a client where its windows are.
class HeadlessPhoc {
public:
    // Throws std::runtime_error when phoc cannot be started or does not become ready.
    explicit HeadlessPhoc(int width = 800, int height = 600);
    ~HeadlessPhoc();
    HeadlessPhoc(const HeadlessPhoc&) = delete;
    HeadlessPhoc& operator=(const HeadlessPhoc&) = delete;

    // The compositor's socket as an absolute path, which libwayland takes as a display name.
    const std::string& display_name() const { return display_name_; }
    // Its Xwayland's display, such as ":2" (no authority needed).
    const std::string& x_display() const { return x_display_; }

private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string display_name_;
    std::string x_display_;
};

}  // namespace ondalume::test
