#pragma once
// RecentPreview: the thumbnail of one row of the recent accesses, a square label with rounded
// corners. It shows "▣" until the computer's thumbnail file loads, and then the centre of the
// thumbnail scaled to cover the square, cut again on every show and resize so that it stays
// sharp at the screen's device pixel ratio.
//
// GUI thread only.

#include <filesystem>
#include <string>

#include <QLabel>
#include <QPixmap>

namespace ondalume {

class RecentPreview : public QLabel {
    Q_OBJECT

public:
    static constexpr int SIZE = 38;
    static constexpr qreal RADIUS = 8.0;

    // previews_dir: the thumbnail folder; id: the computer's ID.
    RecentPreview(const std::filesystem::path& previews_dir, const std::string& id,
                  QWidget* parent = nullptr, int size = SIZE);

    // Whether the thumbnail file was loaded.
    bool has_picture() const { return !source_.isNull(); }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _render();

    QPixmap source_;
};

}  // namespace ondalume
