/*
 * Parses the plain-text vector files into values a test can compare. read_lines splits a file into
 * lines, read_blocks groups its "NAME = value" pairs into one map per case, and decode_value turns
 * one value into bytes.
 */
#include "tests/security/vector_files.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ondalume::test {

namespace {

// Strips spaces, tabs and carriage returns from both ends; a line holding only those comes back
// empty.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

}  // namespace

std::filesystem::path vectors_dir() {
    // The environment variable, when set, wins over the directory fixed by the build.
    if (const char* env = std::getenv("ONDALUME_CRYPTO_VECTORS")) return env;
    return ONDALUME_CRYPTO_VECTORS_DIR;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Dropping a trailing '\r' makes CRLF files give the same lines as LF files. A file that
        // cannot be opened fails the first getline and yields no lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<VectorBlock> read_blocks(const std::filesystem::path& file) {
    std::vector<VectorBlock> blocks;
    for (const std::string& raw : read_lines(file)) {
        const std::string line = trim(raw);
        // Blank lines, '#' comments and '[section]' headers are skipped, as is any line without
        // '=' below.
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // A new block opens at the first pair, at each COUNT, and whenever a name repeats inside
        // the current block. Without COUNT lines, "Key, Msg, Key" yields two blocks, the second
        // holding only the last Key.
        if (blocks.empty() || name == "COUNT" || blocks.back().count(name) > 0) {
            blocks.emplace_back();
        }
        blocks.back()[name] = value;
    }
    return blocks;
}

Bytes decode_value(const std::string& value) {
    // A quoted value gives the bytes between the quotes. Otherwise each hex pair becomes one byte:
    // "0aFF" yields 0*16+10 = 10 and 15*16+15 = 255.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return to_bytes(std::string_view(value).substr(1, value.size() - 2));
    }
    if (value.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + value);
    Bytes out;
    out.reserve(value.size() / 2);
    for (std::size_t i = 0; i < value.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(hex_digit(value[i]) * 16 + hex_digit(value[i + 1])));
    }
    return out;
}

}  // namespace ondalume::test
