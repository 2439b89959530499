/*
 * Builds a log sink that appends each line to a file and starts a new file when the next line
 * would pass the size limit, optionally echoing every line to standard error first. The returned
 * lambda shares ownership of one RotatingFile, whose descriptor is opened lazily by the first
 * write and opened again after each rotation or failed open.
 */
#include "app/core/diagnostic_file.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondalume {

namespace {

struct RotatingFile {
    std::filesystem::path file;
    std::size_t max_bytes;
    int keep;
    bool to_stderr;
    int fd = -1;
    std::size_t size = 0;

    ~RotatingFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    void open_file() {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        struct stat info {};
        // The count starts from the file's current length, so a restart that appends to an
        // existing log still rotates on time; a failed open or fstat counts as 0.
        size = fd >= 0 && ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    }

    void rotate() {
        ::close(fd);
        fd = -1;
        std::error_code ignored;
        // Shifts from the highest index down so that no file is overwritten before it has moved:
        // with keep 3, .2 goes to .3 (replacing it), .1 to .2, then the live file to .1.
        for (int i = keep; i >= 1; --i) {
            std::filesystem::path from = file;
            if (i > 1) {
                from += "." + std::to_string(i - 1);
            }
            std::filesystem::path to = file;
            to += "." + std::to_string(i);
            std::filesystem::rename(from, to, ignored);
        }
        // With keep below 1 nothing was renamed, so the live file is deleted and starts again
        // empty.
        if (keep < 1) {
            std::filesystem::remove(file, ignored);
        }
        open_file();
    }

    void write(const std::string& line) {
        if (to_stderr) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        if (fd < 0) {
            open_file();
            if (fd < 0) {
                return;
            }
        }
        // The size > 0 test lets a line longer than max_bytes go whole into an empty file instead
        // of rotating forever. Example: max 1048576, size 1048000, a 600-byte line gives 1048601,
        // so rotate first.
        if (size > 0 && size + line.size() + 1 > max_bytes) {
            rotate();
            if (fd < 0) {
                return;
            }
        }
        const std::string whole = line + "\n";
        const ssize_t written = ::write(fd, whole.data(), whole.size());
        // Only bytes that were actually written are counted, so a failed write leaves size
        // unchanged.
        if (written > 0) {
            size += static_cast<std::size_t>(written);
        }
    }
};

}  // namespace

LogSink rotating_file_sink(std::filesystem::path file, std::size_t max_bytes, int keep,
                           bool to_stderr) {
    // The sink is called under the log's own lock, so the file needs none of its own.
    auto state = std::make_shared<RotatingFile>();
    state->file = std::move(file);
    state->max_bytes = max_bytes;
    state->keep = keep;
    state->to_stderr = to_stderr;
    return [state](const std::string& line) { state->write(line); };
}

}  // namespace ondalume
