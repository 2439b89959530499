/*
 * Loads one computer's thumbnail once, in the constructor, as the source pixmap. On every show and
 * resize it redraws a pixmap the size of the label: the source is scaled to cover the square, its
 * centre is cut out, and the corners are clipped round. If no file loads, the source stays null
 * and the label keeps its placeholder text.
 */
#include "app/ui/recents_preview.hpp"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

#include "app/ui/recents.hpp"

namespace ondalume {

RecentPreview::RecentPreview(const std::filesystem::path& previews_dir, const std::string& id,
                             QWidget* parent, int size)
    : QLabel(QStringLiteral("▣"), parent) {
    setObjectName(QStringLiteral("RecentIcon"));
    setAlignment(Qt::AlignCenter);
    setFixedSize(size, size);
    if (const auto path = recent_preview_path(previews_dir, id);
        path && std::filesystem::is_regular_file(*path)) {
        QPixmap picture;
        if (picture.load(QString::fromStdString(path->string())) && !picture.isNull()) {
            source_ = picture;
            setText(QString());
        }
    }
}

void RecentPreview::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    _render();
}

void RecentPreview::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _render();
}

void RecentPreview::_render() {
    const QSize area = size();
    // A null source or a label under 2 pixels leaves whatever the label shows now.
    if (source_.isNull() || area.width() < 2 || area.height() < 2) {
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // Device pixels, for example a 38 by 38 label at ratio 2 gives 76 by 76.
    const QSize pixels = area * ratio;
    const QPixmap scaled =
        source_.scaled(pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // A 200 by 100 source covering 76 by 76 scales to 152 by 76, so left is (152 - 76) / 2 = 38
    // and top is 0, which keeps the centre.
    const int left = std::max(0, (scaled.width() - pixels.width()) / 2);
    const int top = std::max(0, (scaled.height() - pixels.height()) / 2);

    QPixmap picture(pixels);
    // With the ratio set, the painter works in logical units, so the rect of the label's size
    // fills all the device pixels.
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, area.width(), area.height()), RADIUS, RADIUS);
    painter.setClipPath(clip);
    // The target is in logical units and the source rect is in the scaled pixmap's device pixels.
    painter.drawPixmap(QRectF(0, 0, area.width(), area.height()), scaled,
                       QRectF(left, top, pixels.width(), pixels.height()));
    painter.end();
    setPixmap(picture);
}

}  // namespace ondalume
