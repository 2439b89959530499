#pragma once
// Display formatters for computer IDs, temporary codes and computer names.

#include <string>
#include <string_view>

namespace ondalume {

// Keeps only the ASCII decimal digits of `value`. Exactly 9 digits are shown as three groups
// of three separated by single spaces ("123 456 789"); any other count comes back as the bare
// digits.
std::string pretty_id(std::string_view value);

// Keeps only the ASCII decimal digits of `value`. Exactly 6 digits are shown as two groups of
// three ("012 345", leading zeros kept); any other count comes back as the bare digits.
std::string pretty_pin(std::string_view value);

// Initials of a computer name for avatars: "_" and "." count as "-", the name is split on "-"
// and empty pieces are dropped. No piece gives "PC"; one piece its first two characters; two
// or more the first character of each of the first two pieces; always upper-cased.
// Characters are Unicode code points of the UTF-8 name (a letter is never split); bytes that
// are not UTF-8 count as U+FFFD.
std::string device_initials(std::string_view name);

// "Windows" on Windows, "macOS" on macOS, otherwise the platform's own identifier ("linux").
std::string_view platform_label() noexcept;

}  // namespace ondalume
