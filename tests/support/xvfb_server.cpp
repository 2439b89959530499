/*
 * Starts Xvfb in a forked child with -displayfd pointing at a pipe, then reads the display number
 * Xvfb writes there, one byte at a time, until a newline, end of file or the deadline. A complete
 * number becomes display_name_ as ":N". On any failure to announce, the child is stopped through
 * stop_child and the constructor throws. The destructor stops the child the same way.
 */
#include "tests/support/xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.hpp"

namespace ondalume::test {

namespace {

// Total time given to Xvfb to announce its display; the loop recomputes what is left before each
// poll.
constexpr int READY_TIMEOUT_MS = 20000;

}  // namespace

XvfbServer::XvfbServer(int width, int height) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd Xvfb, so the read end sees end of file once
    // the child's only writable copy, the dup made below, is closed.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Depth 24 is appended, so 1280 by 800 gives "1280x800x24".
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Xvfb writes the display number it chose to this descriptor once it accepts clients.
        const int ready_fd = ::dup(fds[1]);  // the duplicate survives exec
        const std::string ready = std::to_string(ready_fd);
        // Xvfb's output goes to /dev/null so it does not mix with the test log.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("Xvfb", "Xvfb", "-displayfd", ready.c_str(), "-screen", "0", screen.c_str(),
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    bool complete = false;
    pollfd waiting{fds[0], POLLIN, 0};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(READY_TIMEOUT_MS);
    while (!complete) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // With the deadline past, ready is 0 without a poll call, and the next check ends the loop
        // as a timeout.
        const int ready = left > 0 ? ::poll(&waiting, 1, static_cast<int>(left)) : 0;
        // A signal that interrupts poll only repeats the wait, with whatever time is left.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char c = 0;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0) {
            break;  // Xvfb ended without announcing a display
        }
        if (c == '\n') {
            // A newline with no digits before it counts as a failure, not as a display.
            complete = !number.empty();
            break;
        }
        number += c;
    }
    ::close(fds[0]);
    if (!complete) {
        stop_child(pid_);
        throw std::runtime_error("Xvfb did not start");
    }
    // For example, "12\n" on the pipe gives ":12".
    display_name_ = ":" + number;
}

XvfbServer::~XvfbServer() {
    // Only a forked child has a positive pid to stop.
    if (pid_ > 0) {
        stop_child(pid_);
    }
}

}  // namespace ondalume::test
