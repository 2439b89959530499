// The dashboard's recent accesses (technician builds): the list in memory and in recent.json,
// the thumbnails of the computers' screens, and the rows of the "Sessões recentes" list.

#include <ctime>

#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/format.hpp"
#include "app/ui/dashboard_page.hpp"
#include "app/ui/page_widgets.hpp"
#include "app/ui/recents_preview.hpp"
#include "app/ui/ui_text.hpp"

namespace ondalume {

namespace {

// Chooses the row's object name from its position among the rows shown. A lone row is checked
// first, so count 1 gives "RecentRowOnly" even though its index is 0. For count 3, index 0 is
// "RecentRowFirst", index 1 is "RecentRow" and index 2 is "RecentRowLast".
QString row_name(std::size_t index, std::size_t count) {
    if (count == 1) {
        return QStringLiteral("RecentRowOnly");
    }
    if (index == 0) {
        return QStringLiteral("RecentRowFirst");
    }
    if (index + 1 == count) {
        return QStringLiteral("RecentRowLast");
    }
    return QStringLiteral("RecentRow");
}

QLabel* row_label(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);  // names chosen by other computers
    // The object name is read as Latin-1, so the names passed in are kept to plain ASCII.
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

}  // namespace

// Lays out the header, with its "Limpar histórico" button, above an empty list frame.
// recent_list_layout_ and recents_clear_button_ must both be set before the final _refresh_recents
// call, which returns early while the list layout is null.
QWidget* DashboardPage::_build_recents_area(QWidget* page) {
    auto* area = new QWidget(page);
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout();
    header->addWidget(named_label(QStringLiteral("Sessões recentes"), "SectionTitle", area));
    header->addStretch(1);
    recents_clear_button_ = named_button(QStringLiteral("Limpar histórico"), "Ghost", area);
    connect(recents_clear_button_, &QPushButton::clicked, this, [this] { _clear_recents(); });
    header->addWidget(recents_clear_button_);
    column->addLayout(header);
    auto* list = new QFrame(area);
    list->setObjectName(QStringLiteral("RecentList"));
    recent_list_layout_ = new QVBoxLayout(list);
    recent_list_layout_->setContentsMargins(0, 0, 0, 0);
    recent_list_layout_->setSpacing(0);
    column->addWidget(list);
    // The first fill of the list. Through _refresh_recents this is also where the recents are
    // first read from recent.json.
    _refresh_recents();
    return area;
}

std::filesystem::path DashboardPage::recent_previews_folder() const {
    return recent_previews_dir(setup_.data_dir);
}

// The flag is set before the file is read, so later calls never read it again, even if this read
// left the list empty. The thumbnails on disk are then pruned against the IDs that are listed.
void DashboardPage::_load_recents() {
    if (recents_loaded_) {
        return;
    }
    recents_loaded_ = true;
    recents_ = load_recents(recents_file(setup_.data_dir));
    prune_recent_previews(recent_previews_dir(setup_.data_dir), _recent_ids());
}

std::vector<std::string> DashboardPage::_recent_ids() const {
    std::vector<std::string> ids;
    ids.reserve(recents_.size());
    for (const auto& entry : recents_) {
        ids.push_back(entry.id);
    }
    return ids;
}

void DashboardPage::remember_access(const std::string& computer_id, const QString& name) {
    // The list on disk is loaded before the new access is merged in, so the merge and save keep
    // the earlier entries. After the save, the thumbnails are pruned against the new IDs and the
    // rows are rebuilt.
    _load_recents();
    recents_ = with_access(std::move(recents_), computer_id, utf8(name),
                           format_access_time(std::time(nullptr)));
    save_recents(recents_file(setup_.data_dir), recents_);
    prune_recent_previews(recent_previews_dir(setup_.data_dir), _recent_ids());
    _refresh_recents();
}

void DashboardPage::update_recent_preview(const std::string& computer_id, const QImage& image) {
    // A null or zero-sized picture is dropped before anything is written.
    if (image.isNull() || image.width() == 0 || image.height() == 0) {
        return;
    }
    // Converting to RGB32 gives the saved bytes one known layout. The stride comes from
    // bytesPerLine, so any padding at the end of each row is accounted for.
    const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
    // The view points into the buffer of pixels, which is a local and stays alive until
    // save_recent_preview returns.
    const ImageView view{pixels.constBits(), pixels.width(), pixels.height(),
                         static_cast<int>(pixels.bytesPerLine())};
    if (!save_recent_preview(recent_previews_dir(setup_.data_dir), computer_id, view)) {
        return;
    }
    // The rows are rebuilt only when a listed entry matches the digits of computer_id. A thumbnail
    // for an unlisted computer is saved but changes nothing on screen.
    const std::string id = digits_only(computer_id);
    for (const auto& entry : recents_) {
        if (entry.id == id) {
            _refresh_recents();
            return;
        }
    }
}

void DashboardPage::use_recent(const std::string& computer_id) {
    remote_id_field_->setText(qs(pretty_id(computer_id)));
    // Only the ID is taken from the entry. The code field is emptied and focused for the machine's
    // current temporary code, which the hint asks for.
    remote_pin_field_->clear();
    remote_pin_field_->setFocus();
    show_connect_hint(QStringLiteral("Peça o código temporário atual dessa máquina."), false);
}

void DashboardPage::_refresh_recents() {
    _load_recents();
    // Null until _build_recents_area has run; until then only the list in memory is loaded.
    if (recent_list_layout_ == nullptr) {
        return;
    }
    QWidget* list = recent_list_layout_->parentWidget();
    // Each old row is hidden at once, so it doesn't show beside the new rows, and deleted with
    // deleteLater, after the current event has been handled.
    while (QLayoutItem* item = recent_list_layout_->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    if (recents_clear_button_ != nullptr) {
        recents_clear_button_->setEnabled(!recents_.empty());
    }

    // An empty list shows one centred placeholder line instead of rows, and the clear button above
    // has just been disabled.
    if (recents_.empty()) {
        auto* empty =
            row_label(QStringLiteral("Os computadores que você acessar vão aparecer aqui."),
                      "EmptyState", list);
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(0, 26, 0, 26);
        recent_list_layout_->addWidget(empty);
        return;
    }

    // At most RECENTS_SHOWN rows are built, while recents_ and the file keep every entry. row_name
    // gets the shown count, so the last row built is the one named "RecentRowLast".
    const std::size_t count = std::min(recents_.size(), RECENTS_SHOWN);
    const std::filesystem::path previews = recent_previews_dir(setup_.data_dir);
    for (std::size_t i = 0; i < count; ++i) {
        const RecentEntry& entry = recents_[i];
        auto* row = new QFrame(list);
        row->setObjectName(row_name(i, count));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(14, 10, 14, 10);
        line->setSpacing(12);
        line->addWidget(new RecentPreview(previews, entry.id, row));

        auto* text = new QVBoxLayout();
        text->setSpacing(0);
        auto* name = row_label(qs(entry.name), "RecentName", row);
        // A minimum width of 1 lets a long name or ID shrink inside the row instead of widening
        // it.
        name->setMinimumWidth(1);
        text->addWidget(name);
        auto* meta = row_label(qs(pretty_id(entry.id)), "RecentMeta", row);
        meta->setMinimumWidth(1);
        text->addWidget(meta);
        line->addLayout(text, 1);

        line->addWidget(row_label(qs(entry.last_access), "RecentWhen", row));
        auto* use = new QPushButton(QStringLiteral("Usar este ID"), row);
        use->setObjectName(QStringLiteral("RecentAction"));
        use->setCursor(Qt::PointingHandCursor);
        // The entry's ID is captured by value, so the button keeps its own ID even after recents_
        // changes.
        connect(use, &QPushButton::clicked, this, [this, id = entry.id] { use_recent(id); });
        line->addWidget(use);
        recent_list_layout_->addWidget(row);
    }
}

void DashboardPage::_clear_recents() {
    if (recents_.empty()) {
        return;
    }
    // open() does not block and the box deletes itself on close. The list, the file and the
    // thumbnails are cleared only when the answer is Yes.
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Limpar histórico"),
                                QStringLiteral("Deseja remover a lista de últimos acessos?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    connect(box, &QMessageBox::finished, this, [this](int result) {
        if (result != QMessageBox::Yes) {
            return;
        }
        recents_.clear();
        save_recents(recents_file(setup_.data_dir), recents_);
        // No IDs are passed, since none are listed any more.
        prune_recent_previews(recent_previews_dir(setup_.data_dir), {});
        _refresh_recents();
    });
    box->open();
}

}  // namespace ondalume
