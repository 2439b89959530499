#pragma once
// Waiting, in tests, for something a started program makes ready: a file (a socket, a bus
// address) or a command that succeeds (a D-Bus name answering).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace ondalume::test {

// Whether `path` exists within `limit`.
inline bool wait_for_file(std::chrono::milliseconds limit, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Runs a shell command (output discarded) until it exits with 0, for at most `limit`; false
// when it never did.
inline bool until_it_succeeds(std::chrono::milliseconds limit, const std::string& command) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace ondalume::test
