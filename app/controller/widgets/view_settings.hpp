#pragma once
// The session panel's stored choices and choice lists, from the application's constant table.
//
// The view mode ("view/mode") and the quality preset ("view/quality") live in the per-user
// settings store of organisation "Pedravale", application "Ondalume", shared by every session
// and kept across runs. A stored value that is not one of the listed keys reads as the default.
//
// Kept apart from the session code because the core's constant table and the session message
// catalogue declare a few of the same names and cannot meet in one translation unit.
// GUI thread only (QSettings is reentrant, but the panel is its only user).

#include <QList>
#include <QString>

namespace ondalume {

struct ViewChoice {
    QString key;
    QString label;
};

// "fit" → "Ajustar", "stretch" → "Esticar", "real" → "100 %", in this order.
QList<ViewChoice> view_choices();
// "auto" → "Automática", "alta" → "Alta", "maxima" → "Máxima", in this order.
QList<ViewChoice> quality_choices();

QString default_view_mode();    // "fit"
QString default_quality_key();  // "auto"

// The stored choice, or the default when absent or not a listed key.
QString load_view_mode();
QString load_quality_preset();
// Stores a choice; a key outside the list stores the default instead.
void store_view_mode(const QString& mode);
void store_quality_preset(const QString& preset);

// The application name, used as the title of the session's warning boxes.
QString application_name();

}  // namespace ondalume
