#pragma once
// The rail's and the sessions header's icons, drawn in code because a style sheet cannot recolour
// an icon (each state of a rail button gets its own picture) and because a symbol character
// would depend on fonts the program does not ship.

#include <QColor>
#include <QPixmap>
#include <QString>

namespace ondalume {

// A 17 x 17 icon at three times the pixel density (51 x 51 device pixels, device pixel ratio 3):
// transparent, antialiased, a 1.5-pixel pen of `color` with round caps and joins, no fill.
// "monitor" draws a screen on a stand, "tabs" a window with a tab, "split" four tiles; any other
// kind a clock.
QPixmap rail_glyph(const QString& kind, const QColor& color);

}  // namespace ondalume
