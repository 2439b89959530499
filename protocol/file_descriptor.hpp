#pragma once
// FileDescriptor: owns one POSIX descriptor and closes it on every way out of a scope, unless
// closed first with close_now(), which reports close()'s result (a delayed write error can
// show up there). -1 means none.

#include <unistd.h>

namespace ondalume {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    // Closes now and reports the result.
    int close_now() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

}  // namespace ondalume
