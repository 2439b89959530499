#pragma once
// Small text helpers shared by the widgets: conversions between the engines' UTF-8 std::string
// and QString, and the escaping used wherever untrusted text goes into rich text.

#include <string>
#include <string_view>

#include <QString>

namespace ondalume {

inline QString qs(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::string utf8(const QString& text) {
    return text.toStdString();
}

// Text made safe for rich text: "&" becomes "&amp;" first, then "<" "&lt;" and ">" "&gt;".
// Quotes are left alone (the text never lands inside an attribute).
QString html_escape(const QString& text);

// Only the ASCII decimal digits of the text.
std::string digits_only(std::string_view text);

}  // namespace ondalume
