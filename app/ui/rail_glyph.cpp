/*
 * Draws the small line icons in code onto a high-density pixmap; the kind string picks the shape,
 * and an unknown kind gets the clock.
 */
#include "app/ui/rail_glyph.hpp"

#include <QPainter>
#include <QPen>

namespace ondalume {

QPixmap rail_glyph(const QString& kind, const QColor& color) {
    constexpr int SIZE = 17;
    constexpr int DENSITY = 3;
    // The pixmap has 51 x 51 device pixels but reports ratio 3, so every coordinate below is in
    // the 17-unit logical space and the strokes stay sharp on dense screens.
    QPixmap pixmap(SIZE * DENSITY, SIZE * DENSITY);
    pixmap.setDevicePixelRatio(DENSITY);
    // Starting transparent, with NoBrush set below, leaves only the strokes visible; no shape is
    // filled.
    pixmap.fill(Qt::transparent);

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(color);
    pen.setWidthF(1.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    if (kind == QStringLiteral("monitor")) {
        painter.drawRoundedRect(QRectF(2.0, 3.0, 13.0, 9.0), 1.6, 1.6);
        painter.drawLine(QPointF(5.5, 14.5), QPointF(11.5, 14.5));
        painter.drawLine(QPointF(8.5, 12.0), QPointF(8.5, 14.5));
    } else if (kind == QStringLiteral("tabs")) {
        // A window with one tab raised at its top left.
        painter.drawRoundedRect(QRectF(2.0, 5.0, 13.0, 9.5), 1.4, 1.4);
        painter.drawLine(QPointF(2.0, 5.0), QPointF(2.0, 2.8));
        painter.drawLine(QPointF(2.0, 2.8), QPointF(8.0, 2.8));
        painter.drawLine(QPointF(8.0, 2.8), QPointF(8.0, 5.0));
    } else if (kind == QStringLiteral("split")) {
        // Four tiles.
        for (const QPointF& corner :
             {QPointF(2.0, 2.0), QPointF(9.5, 2.0), QPointF(2.0, 9.5), QPointF(9.5, 9.5)}) {
            painter.drawRoundedRect(QRectF(corner, QSizeF(5.5, 5.5)), 1.0, 1.0);
        }
    } else {
        // Fallback for every kind not matched above: a circle with two strokes meeting inside it,
        // the hands of a clock.
        painter.drawEllipse(QRectF(2.2, 2.2, 12.6, 12.6));
        painter.drawLine(QPointF(8.5, 5.2), QPointF(8.5, 8.8));
        painter.drawLine(QPointF(8.5, 8.8), QPointF(11.0, 10.2));
    }
    // Ends painting explicitly so the pixmap is complete before it is returned.
    painter.end();
    return pixmap;
}

}  // namespace ondalume
