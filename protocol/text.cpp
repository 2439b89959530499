#include "protocol/text.hpp"

#include <algorithm>
#include <iterator>

namespace ondalume {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes taken, at least 1
};

constexpr char32_t INVALID = 0xFFFFFFFF;

bool _continuation(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// Decodes the character at text[pos]. A byte that does not start a well-formed sequence
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short) is one character.
Decoded _decode(std::string_view text, std::size_t pos) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {INVALID, 1};
    }
    if (pos + length > text.size()) return {INVALID, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!_continuation(byte)) return {INVALID, 1};
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {INVALID, 1};
    }
    return {value, length};
}

// Start of the character that ends at byte offset end (exclusive), consistent with _decode.
std::size_t _previous_start(std::string_view text, std::size_t end) noexcept {
    // A well-formed character is at most 4 bytes; try the longest candidate start first.
    const std::size_t earliest = end >= 4 ? end - 4 : 0;
    for (std::size_t start = earliest; start < end; ++start) {
        if (_continuation(static_cast<unsigned char>(text[start]))) continue;
        const Decoded decoded = _decode(text, start);
        if (start + decoded.length == end && decoded.code_point != INVALID) return start;
    }
    return end - 1;
}

// Characters that a line shown to a person must not carry: they break the line, or change the
// order or visibility of what stands around them, or draw nothing where a reader expects text.
struct Range {
    char32_t first;
    char32_t last;
};
constexpr Range HIDDEN[] = {
    {0x0000, 0x001F},    // C0 controls
    {0x007F, 0x009F},    // DEL and C1 controls (U+0085 is the next line)
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x0600, 0x0605},    // Arabic signs that span the following digits
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x115F, 0x1160},    // Hangul fillers, blank glyphs
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; left-to-right, right-to-left marks
    {0x2028, 0x202E},    // line and paragraph separators; bidirectional embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, bidirectional isolates, deprecated
    {0x3164, 0x3164},    // Hangul filler
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF9, 0xFFFB},    // interlinear annotation controls
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0000, 0xE007F},  // tags
};

bool _hidden(char32_t code_point) noexcept {
    return std::any_of(std::begin(HIDDEN), std::end(HIDDEN), [code_point](const Range& range) {
        return code_point >= range.first && code_point <= range.last;
    });
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";     // U+2026

}  // namespace

std::size_t utf8_length(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += _decode(text, pos).length) ++count;
    return count;
}

std::string_view utf8_truncate(std::string_view text, std::size_t max_chars) noexcept {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
        pos += _decode(text, pos).length;
    }
    return text.substr(0, pos);
}

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded decoded = _decode(text, begin);
        if (!is_unicode_space(decoded.code_point)) break;
        begin += decoded.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = _previous_start(text, end);
        if (start < begin || !is_unicode_space(_decode(text, start).code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string peer_text_line(std::string_view text, std::size_t max_chars) {
    if (max_chars == 0) return {};
    // Reading stops at the first character past the limit: a huge text costs no more than one
    // at the limit, and the line never holds more than max_chars + 1 characters.
    std::string line;
    std::size_t count = 0;
    bool blank = false;  // white space seen since the last character kept
    for (std::size_t pos = 0; pos < text.size() && count <= max_chars;) {
        const Decoded decoded = _decode(text, pos);
        const bool valid = decoded.code_point != INVALID;
        if (valid && (is_unicode_space(decoded.code_point) || _hidden(decoded.code_point))) {
            blank = true;
        } else {
            if (blank && !line.empty()) {
                line += ' ';
                ++count;
            }
            blank = false;
            if (valid) {
                line.append(text.substr(pos, decoded.length));
            } else {
                line.append(REPLACEMENT);
            }
            ++count;
        }
        pos += decoded.length;
    }
    if (count <= max_chars) return std::string(trim_unicode(line));
    std::string cut(trim_unicode(utf8_truncate(line, max_chars - 1)));
    cut.append(ELLIPSIS);
    return cut;
}

std::optional<std::string> outgoing_chat(std::string_view text) {
    const std::string_view line = utf8_truncate(trim_unicode(text), CHAT_MAX);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

std::optional<std::string> incoming_chat(std::string_view text) {
    const std::string_view line = trim_unicode(utf8_truncate(text, CHAT_MAX));
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

bool clipboard_sendable(std::string_view text) noexcept {
    // Every character takes at least one byte, so a short byte count needs no counting.
    if (text.empty()) return false;
    return text.size() <= CLIPBOARD_MAX || utf8_length(text) <= CLIPBOARD_MAX;
}

std::optional<std::string> incoming_clipboard(std::string_view text) {
    if (!clipboard_sendable(text)) return std::nullopt;
    return std::string(text);
}

}  // namespace ondalume
