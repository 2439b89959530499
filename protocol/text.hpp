#pragma once
// UTF-8 text rules shared by both ends of a session.
//
// A "character" is one Unicode code point of UTF-8 text, never a byte: the chat and clipboard
// limits count characters, and cutting text never splits one. Text from the wire is valid UTF-8
// (the JSON reader refuses anything else); should invalid bytes reach these functions anyway,
// each byte that does not start a well-formed sequence counts as one character of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ondalume {

inline constexpr std::size_t CHAT_MAX = 4000;         // characters of one chat line
inline constexpr std::size_t CLIPBOARD_MAX = 204800;  // characters of one clipboard text
inline constexpr std::size_t PEER_NAME_MAX = 48;      // characters of a name a peer gives itself

// Number of characters.
std::size_t utf8_length(std::string_view text) noexcept;

// The first max_chars characters (all of text when it is shorter).
std::string_view utf8_truncate(std::string_view text, std::size_t max_chars) noexcept;

// True for the characters that surround-whitespace stripping removes: ASCII whitespace (tab,
// line feed, vertical tab, form feed, carriage return, space), U+001C-U+001F, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t code_point) noexcept;

// text without leading and trailing is_unicode_space characters.
std::string_view trim_unicode(std::string_view text) noexcept;

// A name or other short text that a peer chose, made safe to show to a person as one line of
// plain text (what a peer says is data, never presentation):
// - every control character (C0, DEL, C1), every line or paragraph separator (U+0085, U+2028,
//   U+2029) and every format character that can reorder, join or hide text (soft hyphen, the
//   zero-width characters, the bidirectional embeddings, overrides and isolates, word joiner and
//   invisible operators, byte order mark, tags, …) becomes a space;
// - each byte that does not start a well-formed sequence becomes U+FFFD;
// - runs of white space (is_unicode_space) collapse into one ASCII space, and the result is
//   trimmed;
// - longer than max_chars characters, it is cut to max_chars - 1 characters, trimmed at the end,
//   and ends in "…" (U+2026), so the line is never longer than max_chars characters.
// Returns "" when nothing visible is left (or max_chars is 0). Pure; applying it again to its own
// result changes nothing.
std::string peer_text_line(std::string_view text, std::size_t max_chars = PEER_NAME_MAX);

// A chat line as the sender sends it: trimmed, then cut to CHAT_MAX characters; nullopt when
// nothing is left.
std::optional<std::string> outgoing_chat(std::string_view text);

// A received chat line: cut to CHAT_MAX characters, then trimmed; nullopt when nothing is left.
std::optional<std::string> incoming_chat(std::string_view text);

// Whether a clipboard text may be sent: 1 to CLIPBOARD_MAX characters.
bool clipboard_sendable(std::string_view text) noexcept;

// A received clipboard text, or nullopt when it is empty or longer than CLIPBOARD_MAX.
std::optional<std::string> incoming_clipboard(std::string_view text);

}  // namespace ondalume
