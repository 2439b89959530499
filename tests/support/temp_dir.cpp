/*
 * Gives each test a fresh folder under the system temp directory that is deleted on destruction,
 * along with whole-file read and write helpers and a lookup of the source folder.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace ondalume::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's buffer holds the created
    // folder's name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "ondalume-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::filesystem::path source_dir() {
    const char* dir = std::getenv("ONDALUME_TEST_SOURCE_DIR");
    // Without the variable, fixtures are looked up relative to the working directory.
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

}  // namespace ondalume::test
