#pragma once
// Programs a test starts beside it (a bus, PipeWire, a compositor, a portal): started in a
// process group of their own with their output in a log file, dying with the test even when it
// dies without its destructors; ended with SIGTERM, up to 5 s to end, then SIGKILL; always
// reaped.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ondalume::test {

// Starts `command` (its first word looked up in PATH) with exactly `environment`, its output
// appended to `log`. Throws std::runtime_error when it cannot fork.
inline pid_t start_child(const std::vector<std::string>& command,
                         const std::vector<std::string>& environment, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (out >= 0) ::close(out);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // Each part ends with the test even when the test dies without its destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(125);
        }
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    return pid;
}

inline void stop_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Ends a child that leads a process group of its own, and the whole group with it (what a bus
// started for it, say).
inline void stop_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    stop_child(pid);
    ::kill(-pid, SIGKILL);
}

// Removes a test's folder, retrying for up to 2 s while what was just stopped may still write
// into it.
inline void remove_folder(const std::string& folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::error_code error;
    while (std::filesystem::remove_all(folder, error),
           std::filesystem::exists(folder) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace ondalume::test
