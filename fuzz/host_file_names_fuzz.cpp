// File names from a hostile peer: whatever the bytes, the name kept is one path component
// without control characters, within the length bound, never "." or "..", and choosing a free
// name for it ends.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/core/files/file_rules.hpp"

namespace {

struct Folder {
    std::filesystem::path path;
    Folder() {
        path = std::filesystem::temp_directory_path() /
               ("ondalume-fuzz-names-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        // Names that are taken, so the numbering runs.
        for (const char* taken : {"arquivo.bin", "arquivo (1).bin", "a", "a.txt", "a (1).txt"}) {
            std::FILE* f = std::fopen((path / taken).c_str(), "w");
            if (f != nullptr) std::fclose(f);
        }
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    const std::string given(reinterpret_cast<const char*>(data), size);
    const std::string name = ondalume::safe_file_name(given);
    if (name.empty() || name == "." || name == ".." ||
        name.size() > ondalume::FILE_NAME_MAX_BYTES || name.find('/') != std::string::npos) {
        std::abort();
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) std::abort();
    }
    const std::filesystem::path chosen = ondalume::unique_path(folder.path / name);
    if (chosen.parent_path() != folder.path) std::abort();
    return 0;
}
