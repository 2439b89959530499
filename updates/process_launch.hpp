#pragma once
// Starting a program that outlives this process. Platform code: one implementation per system.

#include <filesystem>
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

}  // namespace ondalume
