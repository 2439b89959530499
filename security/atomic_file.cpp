#include "security/atomic_file.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondalume {
namespace {

[[noreturn]] void _throw_write_error(int error, const std::filesystem::path& target) {
    throw std::system_error(error, std::generic_category(),
                            "Não foi possível gravar o arquivo " + target.string());
}

// Closes the descriptor on every path out of the writer, unless released first.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes now and reports the result: close() can be where a delayed write error shows up.
    int close_now() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

// Returns 0 or the errno of the failed write.
int _write_all(int fd, std::string_view content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Writes and flushes the already opened temporary; returns 0 or the errno of the first failure.
int _fill_temporary(FileDescriptor& file, std::string_view content, mode_t mode) {
    // A stale temporary keeps its old mode through O_CREAT, and the umask narrows a new one.
    if (::fchmod(file.get(), mode) != 0) {
        return errno;
    }
    if (const int error = _write_all(file.get(), content); error != 0) {
        return error;
    }
    if (::fsync(file.get()) != 0) {
        return errno;
    }
    if (file.close_now() != 0) {
        return errno;
    }
    return 0;
}

// Makes the rename itself durable. Some file systems refuse fsync on a folder (EINVAL); the
// rename has already happened then and the new content is in place, so this stays best effort.
void _sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    FileDescriptor handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() >= 0) {
        ::fsync(handle.get());
    }
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
    std::filesystem::path temporary = target;
    temporary.replace_extension(".tmp");
    return temporary;
}

void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           std::filesystem::perms perms) {
    write_file_atomically(target, temporary_path_for(target), content, perms);
}

void write_file_atomically(const std::filesystem::path& target,
                           const std::filesystem::path& temporary, std::string_view content,
                           std::filesystem::perms perms) {
    const auto mode = static_cast<mode_t>(perms & std::filesystem::perms::mask);
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.get() < 0) {
        _throw_write_error(errno, target);  // nothing was created
    }
    if (const int error = _fill_temporary(file, content, mode); error != 0) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        _throw_write_error(error, target);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        _throw_write_error(error, target);
    }
    _sync_folder(target.parent_path());
}

}  // namespace ondalume
