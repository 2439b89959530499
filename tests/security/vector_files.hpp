#pragma once
// Readers for the public test-vector files shipped by Debian's python3-cryptography-vectors.
// The tests read the files as published so that no expected value is typed in by hand.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "protocol/bytes.hpp"

namespace ondalume::test {

// Root of the vector collection (set by the build, overridable with ONDALUME_CRYPTO_VECTORS).
std::filesystem::path vectors_dir();

// Lines of a text file without their line ends; an empty vector when it cannot be read.
std::vector<std::string> read_lines(const std::filesystem::path& file);

// "NAME = value" blocks (NIST/OpenSSL style). A block starts at each "COUNT" line, or at the
// first name when a file has no COUNT lines; names are kept as written, values trimmed.
using VectorBlock = std::map<std::string, std::string>;
std::vector<VectorBlock> read_blocks(const std::filesystem::path& file);

// Hex text to bytes; a value in double quotes is taken as its literal ASCII text.
Bytes decode_value(const std::string& value);

}  // namespace ondalume::test
