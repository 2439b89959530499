/*
 * Reads and writes the session panel's two stored choices and turns the constant ChoiceLabel
 * tables into Qt lists. Every load and store passes through checked, so only keys listed in the
 * matching table enter or leave the store; anything else becomes that table's default.
 */
#include "app/controller/widgets/view_settings.hpp"

#include <QSettings>

#include "app/core/constants.hpp"

namespace ondalume {
namespace {

constexpr const char* VIEW_MODE_KEY = "view/mode";
constexpr const char* VIEW_QUALITY_KEY = "view/quality";

QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// The lists follow table order, one ViewChoice per entry.
template <std::size_t N>
QList<ViewChoice> choices(const std::array<ChoiceLabel, N>& table) {
    QList<ViewChoice> out;
    for (const auto& choice : table) {
        out.push_back({text(choice.key), text(choice.label)});
    }
    return out;
}

// The key is compared as UTF-8 against the table. Example: a stored "zoom" is not a view key, so
// DEFAULT_VIEW_MODE comes back.
template <std::size_t N>
QString checked(const std::array<ChoiceLabel, N>& table, const QString& key,
                std::string_view fallback) {
    const QByteArray utf8 = key.toUtf8();
    if (has_choice(table,
                   std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())))) {
        return key;
    }
    return text(fallback);
}

// A fresh QSettings is built per call; it writes pending changes back when the temporary is
// destroyed.
QSettings store() {
    return QSettings(text(SETTINGS.organisation), text(SETTINGS.application));
}

}  // namespace

QList<ViewChoice> view_choices() {
    return choices(VIEW_LABELS);
}

QList<ViewChoice> quality_choices() {
    return choices(QUALITY_LABELS);
}

QString default_view_mode() {
    return text(DEFAULT_VIEW_MODE);
}

QString default_quality_key() {
    return text(DEFAULT_QUALITY_PRESET);
}

QString load_view_mode() {
    return checked(VIEW_LABELS, store().value(VIEW_MODE_KEY).toString(), DEFAULT_VIEW_MODE);
}

QString load_quality_preset() {
    return checked(QUALITY_LABELS, store().value(VIEW_QUALITY_KEY).toString(),
                   DEFAULT_QUALITY_PRESET);
}

void store_view_mode(const QString& mode) {
    // An invalid mode is not ignored: it overwrites the stored value with the default.
    store().setValue(VIEW_MODE_KEY, checked(VIEW_LABELS, mode, DEFAULT_VIEW_MODE));
}

void store_quality_preset(const QString& preset) {
    store().setValue(VIEW_QUALITY_KEY, checked(QUALITY_LABELS, preset, DEFAULT_QUALITY_PRESET));
}

QString application_name() {
    return text(APP_NAME);
}

}  // namespace ondalume
