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

}  // namespace ondalume
