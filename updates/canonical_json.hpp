#pragma once
// The canonical form that update signatures cover.
//
// It is computed from parsed values, never from received text, so spacing, member order and
// escapes in a published file do not change it:
// - object members sorted by key in Unicode code-point order (byte order of UTF-8) at every depth,
//   arrays in their order, no whitespace between tokens;
// - in strings, '"', '\\', backspace, form feed, line feed, carriage return and tab as their
//   two-character escapes, other characters below U+0020 as \u00xx (lower-case hex), every other
//   character as its own UTF-8 bytes;
// - integers in plain decimal; floating-point numbers with the fewest significant digits that
//   read back as the same double, written in plain notation or with an exponent, whichever is
//   shorter (plain on a tie), the exponent signed and of at least two digits: 0.5, 1, 1e-07,
//   1e+21, -0 (std::to_chars without a format); true, false and null as such.
// The signing tool and the application share this one implementation, so their bytes agree.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace ondalume {

// Nesting deeper than this is refused: a 256 KiB manifest could otherwise nest arrays deep
// enough to exhaust the stack of a recursive writer. Real manifests nest one or two levels.
inline constexpr std::size_t MAX_MANIFEST_DEPTH = 64;

// Canonical UTF-8 bytes of any JSON value. Throws UpdateError "Manifesto de atualização
// inválido" for nesting deeper than MAX_MANIFEST_DEPTH or a binary value.
std::string canonical_json(const nlohmann::json& value);

// Canonical bytes of a manifest: the object without its top-level `signature` member. Throws
// UpdateError "Manifesto de atualização inválido" when the manifest is not an object.
std::string canonical_manifest(const nlohmann::json& manifest);

}  // namespace ondalume
