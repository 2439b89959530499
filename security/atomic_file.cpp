#include "security/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "protocol/file_descriptor.hpp"
#include "security/crypto.hpp"

namespace ondalume {
namespace {

[[noreturn]] void _throw_write_error(int error, const std::filesystem::path& target) {
    throw std::system_error(error, std::generic_category(),
                            "Não foi possível gravar o arquivo " + target.string());
}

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
    // The umask narrows the mode given to open(); the requested one must hold exactly.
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
    const std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) +
                             "-" + hex_lower(random_bytes(8)) + ".tmp";
    return target.parent_path() / name;
}

namespace {

// The writer's process id in a temporary name; absent when name is not one.
std::optional<long> _temporary_writer(const std::filesystem::path& name) {
    const std::string text = name.filename().string();
    if (text.size() < 6 || text.front() != '.' || !text.ends_with(".tmp")) {
        return std::nullopt;
    }
    // ".<target>.<pid>-<16 hex>.tmp": the part before ".tmp" ends with "-" and 16 hex digits,
    // preceded by the decimal process id and a dot.
    const std::string_view stem(text.data(), text.size() - 4);
    if (stem.size() < 17 || stem[stem.size() - 17] != '-') {
        return std::nullopt;
    }
    for (char ch : stem.substr(stem.size() - 16)) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return std::nullopt;
        }
    }
    const std::string_view before = stem.substr(0, stem.size() - 17);
    const auto dot = before.rfind('.');
    // before[0] is the leading dot; the target's name runs up to the last dot.
    if (dot == std::string_view::npos || dot <= 1 || dot + 1 == before.size()) {
        return std::nullopt;
    }
    const std::string_view digits = before.substr(dot + 1);
    if (digits.size() > 9) {
        return std::nullopt;
    }
    long pid = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        pid = pid * 10 + (ch - '0');
    }
    return pid;
}

}  // namespace

bool is_temporary_name(const std::filesystem::path& name) {
    return _temporary_writer(name).has_value();
}

std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> abandoned;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const auto writer = _temporary_writer(it->path());
        if (!writer || *writer <= 0) {
            continue;
        }
        // ESRCH: no such process. EPERM means it runs under another account, so it stays.
        if (::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH) {
            abandoned.push_back(it->path());
        }
    }
    std::size_t removed = 0;
    for (const auto& path : abandoned) {
        std::error_code ignored;
        if (std::filesystem::remove(path, ignored)) {
            ++removed;
        }
    }
    return removed;
}

std::size_t remove_stale_fixed_temporaries(
    const std::filesystem::path& folder,
    const std::function<bool(const std::string& name)>& is_fixed_temporary,
    std::chrono::seconds min_age) {
    const auto now = std::filesystem::file_time_type::clock::now();
    std::vector<std::filesystem::path> stale;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code entry_error;
        // symlink_status: a link named like a temporary is not followed, and stays.
        if (!std::filesystem::is_regular_file(it->symlink_status(entry_error)) ||
            !is_fixed_temporary(it->path().filename().string())) {
            continue;
        }
        const auto written = it->last_write_time(entry_error);
        if (!entry_error && now - written >= min_age) {
            stale.push_back(it->path());
        }
    }
    std::size_t removed = 0;
    for (const auto& path : stale) {
        std::error_code ignored;
        if (std::filesystem::remove(path, ignored)) {
            ++removed;
        }
    }
    return removed;
}

void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           std::filesystem::perms perms) {
    const auto mode = static_cast<mode_t>(perms & std::filesystem::perms::mask);
    // O_EXCL: a name that exists belongs to someone else; draw another. Sixty-four random bits
    // make a second draw practically never needed.
    std::filesystem::path temporary;
    int fd = -1;
    int open_error = 0;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        temporary = temporary_path_for(target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        open_error = fd < 0 ? errno : 0;
        if (open_error != 0 && open_error != EEXIST) {
            break;
        }
    }
    FileDescriptor file(fd);
    if (file.get() < 0) {
        _throw_write_error(open_error, target);  // nothing was created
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

void create_private_folder(const std::filesystem::path& folder) {
    // Walk up to the first folder that exists, then create downwards, each with mode 0700 set
    // explicitly (mkdir's mode is narrowed by the umask, never widened, but 0700 must hold even
    // under a umask of 0).
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path step = folder; !step.empty() && !std::filesystem::exists(step);
         step = step.parent_path()) {
        missing.push_back(step);
        if (step == step.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::filesystem::filesystem_error(
                "Não foi possível criar a pasta", *it,
                std::error_code(errno, std::generic_category()));
        }
    }
    std::filesystem::permissions(folder, PRIVATE_FOLDER_PERMS,
                                 std::filesystem::perm_options::replace);
}

std::size_t make_folder_private(const std::filesystem::path& folder) {
    create_private_folder(folder);
    std::size_t skipped = 0;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    for (const std::filesystem::recursive_directory_iterator end; !error && it != end;
         it.increment(error)) {
        // symlink_status: a link is left alone and never followed out of the folder.
        const auto status = it->symlink_status(error);
        if (error) {
            ++skipped;
            error.clear();
            continue;
        }
        std::filesystem::perms wanted;
        if (std::filesystem::is_directory(status)) {
            wanted = PRIVATE_FOLDER_PERMS;
        } else if (std::filesystem::is_regular_file(status)) {
            wanted = PRIVATE_FILE_PERMS;
        } else {
            continue;
        }
        if ((status.permissions() & std::filesystem::perms::mask) == wanted) {
            continue;
        }
        std::error_code change;
        std::filesystem::permissions(it->path(), wanted, std::filesystem::perm_options::replace,
                                     change);
        if (change) {
            ++skipped;
        }
    }
    return skipped;
}

}  // namespace ondalume
