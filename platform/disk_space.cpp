#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <limits>

namespace ondalume {

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // f_bavail excludes the blocks reserved for the superuser; f_frsize is their unit.
    const std::uint64_t blocks = info.f_bavail;
    const std::uint64_t block_size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * block_size;
}

}  // namespace ondalume
