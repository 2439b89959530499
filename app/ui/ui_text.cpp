/*
 * Escapes text for Qt rich text and keeps only ASCII digits.
 */
#include "app/ui/ui_text.hpp"

namespace ondalume {

QString html_escape(const QString& text) {
    QString out = text;
    // "&" goes first; otherwise the "&" of "&lt;" would become "&amp;lt;".
    out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return out;
}

std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace ondalume
