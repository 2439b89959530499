/*
 * A non-modal dialog that browses the remote computer's folders: it emits listRequested and
 * downloadRequested with remote paths and redraws from the listings and errors handed back to it.
 * show_listing sets the current and parent paths, fills the places combo once and rebuilds the
 * rows. Every folder request goes through load_path, which shows a loading text until the next
 * listing or error replaces it. An empty current path is the top view, where Back is disabled and
 * double-clicks do nothing.
 */
#include "app/controller/widgets/remote_file_browser.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/controller/engine/remote_paths.hpp"

namespace ondalume {
namespace {

// Each row keeps its folder flag and bare name in these roles, because the visible text carries an
// icon prefix and cannot be joined into a path.
constexpr int DIR_ROLE = Qt::UserRole;
constexpr int NAME_ROLE = Qt::UserRole + 1;

QString qtext(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// autoDefault off keeps Enter from clicking whichever button has focus in the dialog.
QPushButton* pointing_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

RemoteFileBrowser::RemoteFileBrowser(const QString& remote_name, QWidget* session)
    : QDialog(session) {
    setWindowTitle(QStringLiteral("Arquivos de ") + remote_name);
    setModal(false);
    resize(760, 500);

    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout();
    back_button_ = pointing_button(QStringLiteral("◀  Voltar"), this);
    places_ = new QComboBox(this);
    places_->setMinimumWidth(200);
    places_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    places_->setToolTip(QStringLiteral("Pastas do computador remoto"));
    path_label_ = new QLabel(this);
    path_label_->setTextFormat(Qt::PlainText);
    path_label_->setObjectName(QStringLiteral("Muted"));
    path_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    refresh_button_ = pointing_button(QStringLiteral("Atualizar"), this);
    top->addWidget(back_button_);
    top->addWidget(places_);
    top->addWidget(path_label_, 1);
    top->addWidget(refresh_button_);
    layout->addLayout(top);

    list_ = new QTreeWidget(this);
    list_->setColumnCount(2);
    list_->setHeaderLabels({QStringLiteral("Nome"), QStringLiteral("Tamanho")});
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    layout->addWidget(list_, 1);

    status_ = new QLabel(QStringLiteral("Abrindo as pastas do computador remoto…"), this);
    status_->setTextFormat(Qt::PlainText);
    status_->setObjectName(QStringLiteral("Hint"));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    receive_button_ = pointing_button(QStringLiteral("Receber arquivo"), this);
    receive_button_->setObjectName(QStringLiteral("Primary"));
    receive_button_->setEnabled(false);
    close_button_ = pointing_button(QStringLiteral("Fechar"), this);
    bottom->addWidget(receive_button_);
    bottom->addWidget(close_button_);
    layout->addLayout(bottom);

    connect(back_button_, &QPushButton::clicked, this, &RemoteFileBrowser::_go_up);
    // Reloads the current path, which is the top view when it is empty.
    connect(refresh_button_, &QPushButton::clicked, this, [this] { load_path(current_path_); });
    connect(places_, &QComboBox::activated, this, &RemoteFileBrowser::_place_chosen);
    connect(list_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { _row_activated(item); });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &RemoteFileBrowser::_update_buttons);
    connect(receive_button_, &QPushButton::clicked, this, &RemoteFileBrowser::receive_selected);
    connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
    _update_buttons();
}

void RemoteFileBrowser::load_path(const QString& path) {
    status_->setText(QStringLiteral("Carregando…"));
    emit listRequested(path);
}

void RemoteFileBrowser::show_listing(const DirListing& listing) {
    current_path_ = qtext(listing.path);
    // A missing or empty parent leaves no parent, so going back then loads the top view.
    if (listing.parent && !listing.parent->empty()) {
        parent_path_ = qtext(*listing.parent);
    } else {
        parent_path_.reset();
    }
    path_label_->setText(current_path_.isEmpty() ? QStringLiteral("Escolha uma pasta")
                                                 : current_path_);

    // The places list is filled only from the first listing that carries places. Item 0 has an
    // empty path and stands for the top view.
    if (!places_loaded_ && !listing.places.empty()) {
        const QSignalBlocker block(places_);
        places_->clear();
        places_->addItem(QStringLiteral("Pastas do computador remoto"), QString());
        for (const auto& place : listing.places) {
            places_->addItem(qtext(place.label), qtext(place.path));
        }
        places_loaded_ = true;
    }
    // Selects the place whose path equals the current path, or item 0 when none matches. The
    // blocker keeps these programmatic changes from emitting the combo's signals.
    if (places_loaded_) {
        const QSignalBlocker block(places_);
        int index = 0;
        for (int i = 1; i < places_->count(); ++i) {
            if (places_->itemData(i).toString() == current_path_) {
                index = i;
                break;
            }
        }
        places_->setCurrentIndex(index);
    }

    // Rows are rebuilt from scratch on each listing, which also drops the previous selection.
    list_->clear();
    for (const auto& entry : listing.entries) {
        auto* item = new QTreeWidgetItem(list_);
        const QString name = qtext(entry.name);
        item->setData(0, DIR_ROLE, entry.dir);
        item->setData(0, NAME_ROLE, name);
        if (entry.dir) {
            item->setText(0, QStringLiteral("📁  ") + name);
            item->setText(1, QString());
        } else {
            item->setText(0, QStringLiteral("📄  ") + name);
            // Negative sizes are shown as 0.
            const std::uint64_t size = entry.size > 0 ? static_cast<std::uint64_t>(entry.size) : 0;
            item->setText(1, qtext(human_size(size)));
            item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        }
    }
    status_->setText(qtext(listing_status(listing)));
    _update_buttons();
}

void RemoteFileBrowser::show_error(const QString& message) {
    status_->setText(message);
}

QString RemoteFileBrowser::status_text() const {
    return status_->text();
}

// Builds a remote path from the current folder and a bare name through join_remote_path.
QString RemoteFileBrowser::_entry_path(const QString& name) const {
    return qtext(join_remote_path(utf8(current_path_), utf8(name)));
}

// Folders are skipped, so the receive button, enabled from this list, stays off when only folders
// are selected.
QStringList RemoteFileBrowser::selected_files() const {
    QStringList paths;
    for (QTreeWidgetItem* item : list_->selectedItems()) {
        if (!item->data(0, DIR_ROLE).toBool()) {
            paths.push_back(_entry_path(item->data(0, NAME_ROLE).toString()));
        }
    }
    return paths;
}

void RemoteFileBrowser::receive_selected() {
    _request_files(selected_files());
}

// Emits one downloadRequested per path, then sets a single status text naming all of them.
void RemoteFileBrowser::_request_files(const QStringList& paths) {
    if (paths.isEmpty()) {
        return;
    }
    std::vector<std::string> texts;
    for (const QString& path : paths) {
        emit downloadRequested(path);
        texts.push_back(utf8(path));
    }
    status_->setText(qtext(download_request_status(texts)));
}

void RemoteFileBrowser::_update_buttons() {
    back_button_->setEnabled(!current_path_.isEmpty());
    receive_button_->setEnabled(!selected_files().isEmpty());
}

// With no parent this loads the empty path, the top view.
void RemoteFileBrowser::_go_up() {
    load_path(parent_path_.value_or(QString()));
}

// A negative index is ignored; item 0, whose data is empty, loads the top view.
void RemoteFileBrowser::_place_chosen(int index) {
    if (index < 0) {
        return;
    }
    load_path(places_->itemData(index).toString());
}

// Opens a folder or requests a file, going by the row's stored flag and name. Double-clicks are
// ignored at the top view, where current_path_ is empty.
void RemoteFileBrowser::_row_activated(QTreeWidgetItem* item) {
    if (item == nullptr || current_path_.isEmpty()) {
        return;
    }
    const QString path = _entry_path(item->data(0, NAME_ROLE).toString());
    if (item->data(0, DIR_ROLE).toBool()) {
        load_path(path);
    } else {
        _request_files({path});
    }
}

}  // namespace ondalume
