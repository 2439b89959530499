#pragma once
// Starting a program that outlives this process. Platform code: one implementation per system.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondalume {

// Starts program with the arguments and returns without waiting for it. The new process gets no
// handle of this one: standard input and output go to the null device and every other
// descriptor stays behind. It runs in its own session so that this process quitting does not
// take it along. Throws std::system_error when the program cannot be started.
void start_detached_process(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

// Runs program with the arguments and waits for it to end. Standard input is the null device;
// standard output and error are appended to output_file (created with mode 0600 when missing).
// No descriptor of this process other than those reaches it. Returns its exit status, or 128 plus
// the signal number that ended it. Throws std::system_error when it cannot be started (ENOENT
// when the program does not exist).
int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& output_file);

// Lets another thread end a run_and_wait early: the program a person is answering (a password
// prompt, an install under way) must not hold up quitting, and must not be cut short either.
// Threads: cancel() from any thread; once cancelled, it stays cancelled.
class WaitCancel {
public:
    WaitCancel();
    ~WaitCancel();
    WaitCancel(const WaitCancel&) = delete;
    WaitCancel& operator=(const WaitCancel&) = delete;

    void cancel() noexcept;
    bool cancelled() const noexcept;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// run_and_wait that stops waiting when cancel is cancelled: it then returns nothing at once and
// the program runs on to its end by itself. When cancel already was cancelled, the program is
// not started. Where the system cannot watch a process and the cancel together, it waits to the
// end as run_and_wait does.
std::optional<int> run_and_wait(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::filesystem::path& output_file, const WaitCancel& cancel);

}  // namespace ondalume
