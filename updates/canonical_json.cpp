/*
 * Writes a parsed JSON value as the exact bytes that update signatures cover, using recursive
 * descent. _append_value dispatches on the value's type. Objects go through _append_object, which
 * sorts members by key, and strings and doubles have their own writers. A depth counter travels
 * down the recursion and is checked before entering each object or array, so deep nesting throws
 * UpdateError instead of growing the stack. canonical_manifest differs from canonical_json only in
 * two ways: it requires an object at the top, and it drops that object's own signature member,
 * while nested members named signature stay.
 */
#include "updates/canonical_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/update_error.hpp"

namespace ondalume {

namespace {

constexpr const char* INVALID_MANIFEST = "Manifesto de atualização inválido";

void _append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += HEX[byte >> 4];
                    out += HEX[byte & 0x0f];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void _append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        // Parsed JSON never holds these; a value built in code gets what JSON can carry.
        out += "null";
        return;
    }
    // 32 bytes is ample for the shortest round-trip form of a double; a long case such as
    // -1.2345678901234567e-308 is 24 characters.
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // to_chars writes no terminator, so only the range up to result.ptr is appended.
    out.append(buffer.data(), result.ptr);
}

void _append_value(std::string& out, const nlohmann::json& value, std::size_t depth);

// Members sorted by key; a member named skip_key (when not empty) is left out.
void _append_object(std::string& out, const nlohmann::json& object, std::size_t depth,
                    std::string_view skip_key) {
    // These key views and value pointers point into object and stay valid because object is not
    // changed during this call.
    std::vector<std::pair<std::string_view, const nlohmann::json*>> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        // canonical_json passes an empty skip key, so every member is kept there.
        if (skip_key.empty() || it.key() != skip_key) members.emplace_back(it.key(), &it.value());
    }
    // std::string_view compares as unsigned bytes, which for UTF-8 is code-point order.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        _append_string(out, key);
        out += ':';
        _append_value(out, *member, depth + 1);
    }
    out += '}';
}

void _append_value(std::string& out, const nlohmann::json& value, std::size_t depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::object:
            // The top-level value is depth 0, so containers at depths 0 through 63 are accepted
            // and a 65th nested level throws. Scalars are not limited.
            if (depth >= MAX_MANIFEST_DEPTH) throw UpdateError(INVALID_MANIFEST);
            _append_object(out, value, depth, {});
            break;
        case Type::array: {
            if (depth >= MAX_MANIFEST_DEPTH) throw UpdateError(INVALID_MANIFEST);
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                _append_value(out, element, depth + 1);
            }
            out += ']';
            break;
        }
        case Type::string:
            _append_string(out, value.get_ref<const std::string&>());
            break;
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Type::null:
            out += "null";
            break;
        // Both integer kinds print in plain decimal, so values beyond the int64 range keep their
        // exact digits.
        case Type::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Type::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Type::number_float:
            _append_double(out, value.get<double>());
            break;
        // Binary and discarded values have no JSON text form, so they make the manifest invalid.
        case Type::binary:
        case Type::discarded:
            throw UpdateError(INVALID_MANIFEST);
    }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
    std::string out;
    _append_value(out, value, 0);
    return out;
}

std::string canonical_manifest(const nlohmann::json& manifest) {
    // Only an object can have a top-level signature member to leave out.
    if (!manifest.is_object()) throw UpdateError(INVALID_MANIFEST);
    std::string out;
    // The skip applies only at this level, because nested objects reach _append_object through
    // _append_value with an empty skip key.
    _append_object(out, manifest, 0, "signature");
    return out;
}

}  // namespace ondalume
