#pragma once
// RemoteFileBrowser: the non-modal dialog in which the technician browses the remote
// computer's folders and picks files to receive.
//
// It keeps no tree of its own: every navigation emits listRequested and the view is redrawn
// from the host's answer (show_listing or show_error), so it never shows a folder that changed
// on the host without a reload. Picking files emits downloadRequested once per file; the owning
// session turns both signals into messages to the host. The places list is filled from the
// first listing that carries places and kept for the dialog's life.
//
// GUI thread only. It closes like any dialog (QDialog::finished).

#include <optional>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "protocol/messages.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace ondalume {

class RemoteFileBrowser : public QDialog {
    Q_OBJECT

public:
    // remote_name: the remote computer's display name; session: the owning session widget.
    RemoteFileBrowser(const QString& remote_name, QWidget* session);

    // Asks for a folder ("" is the start view with the places).
    void load_path(const QString& path);
    void show_listing(const DirListing& listing);
    // The host could not list a folder: the status line shows why; the view stays.
    void show_error(const QString& message);

    QString current_path() const { return current_path_; }
    std::optional<QString> parent_path() const { return parent_path_; }
    bool places_loaded() const { return places_loaded_; }
    QString status_text() const;
    // Full remote paths of the selected file rows, in selection order.
    QStringList selected_files() const;
    // Requests every selected file ("Receber arquivo").
    void receive_selected();

signals:
    void listRequested(const QString& path);
    void downloadRequested(const QString& path);

private:
    QString _entry_path(const QString& name) const;
    void _request_files(const QStringList& paths);
    void _update_buttons();
    void _go_up();
    void _place_chosen(int index);
    void _row_activated(QTreeWidgetItem* item);

    QString current_path_;
    std::optional<QString> parent_path_;
    bool places_loaded_ = false;

    QPushButton* back_button_ = nullptr;
    QComboBox* places_ = nullptr;
    QLabel* path_label_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* receive_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

}  // namespace ondalume
