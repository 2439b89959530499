#pragma once
// DashboardPage: "Este computador", the page the window opens on. It owns its widgets: the
// banners of accesses into this computer and of this computer's own open sessions, the ID and
// temporary-code cards, the connect form (technician builds) with its hint and links, and the
// recent accesses with their thumbnails (kept in recent.json in the data folder).
//
// The page decides nothing about connecting, signing in or enrolling: it formats what the
// technician types and reports the person's requests as signals; MainWindow answers them and
// tells the page what to show (codes, counts, hints, the technician's link).
//
// GUI thread only.

#include <filesystem>
#include <string>
#include <vector>

#include <QScrollArea>
#include <QString>

#include "app/ui/recents.hpp"

class QImage;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace ondalume {

struct DashboardSetup {
    std::string computer_id;
    std::string pin;
    bool technician = false;  // the connect card and the recents are shown
    std::filesystem::path data_dir;
};

class DashboardPage : public QScrollArea {
    Q_OBJECT

public:
    explicit DashboardPage(DashboardSetup setup, QWidget* parent = nullptr);

    // ---- what the window tells the page ----
    void set_incoming_count(int count);
    // This computer's own open sessions (the banner back to them).
    void set_session_count(int count);
    void set_code(const std::string& pin);
    // The connect form's hint line, as advice or as an error.
    void show_connect_hint(const QString& text, bool error);
    void set_field_invalid(QLineEdit* field, bool invalid);
    // The button back to "Conectar" and the default hint.
    void reset_connect_form();
    // The button while a request is under way ("Localizando…", "Conectando pelo servidor…").
    void set_connect_busy(const QString& text);
    // The sign-in link: "Entrar como técnico" signed out, "Técnico: <name>" signed in.
    void set_technician_link(const QString& text);
    void set_technician_link_enabled(bool enabled);
    void set_enrol_offered(bool offered);
    // The account menu under the sign-in link, with the technician's name; "Sair do técnico"
    // is reported as signOutRequested.
    void show_technician_menu(const QString& name);
    void focus_connect_form();

    // ---- recent accesses ----
    const std::vector<RecentEntry>& recents() const { return recents_; }
    std::filesystem::path recent_previews_folder() const;
    // An access to this computer began: it goes to the head of the list.
    void remember_access(const std::string& computer_id, const QString& name);
    // "Usar este ID": the ID into the connect form, the code field cleared and focused.
    void use_recent(const std::string& computer_id);
    // Makes the computer's thumbnail from a picture of its screen.
    void update_recent_preview(const std::string& computer_id, const QImage& image);

    // ---- widgets (tests) ----
    QLabel* id_value() const { return id_value_; }
    QLabel* pin_value() const { return pin_value_; }
    QPushButton* copy_id_button() const { return copy_id_button_; }
    QPushButton* copy_pin_button() const { return copy_pin_button_; }
    QWidget* incoming_banner() const { return incoming_banner_; }
    QLabel* incoming_label() const { return incoming_label_; }
    QWidget* sessions_banner() const { return sessions_banner_; }
    QWidget* banner_gap() const { return banner_gap_; }
    QWidget* banner_spacer() const { return banner_spacer_; }
    QWidget* connect_card() const { return connect_card_; }
    QLineEdit* remote_id_field() const { return remote_id_field_; }
    QLineEdit* remote_pin_field() const { return remote_pin_field_; }
    QPushButton* connect_button() const { return connect_button_; }
    QLabel* connect_hint() const { return connect_hint_; }
    QPushButton* enrol_link() const { return enrol_link_; }
    QPushButton* technician_signin_link() const { return technician_signin_link_; }
    // The account menu (null before it was first opened).
    QMenu* technician_menu() const { return technician_menu_; }

signals:
    void connectRequested();
    void sessionsRequested();
    void ownerAccessRequested();
    void technicianLinkClicked();
    void signOutRequested();
    void enrolRequested();

private:
    QWidget* _build_connect_card(QWidget* page);
    QWidget* _build_recents_area(QWidget* page);
    void _update_banner_spacer();
    void _copy_value(QPushButton* button, const QString& value, const QString& label);
    void _format_remote_id(const QString& text);
    void _format_remote_pin(const QString& text);

    // Recent accesses (dashboard_recents.cpp).
    void _load_recents();
    std::vector<std::string> _recent_ids() const;
    void _refresh_recents();
    void _clear_recents();

    DashboardSetup setup_;

    QWidget* incoming_banner_ = nullptr;
    QLabel* incoming_label_ = nullptr;
    QPushButton* owner_access_button_ = nullptr;
    QWidget* sessions_banner_ = nullptr;
    QLabel* sessions_banner_title_ = nullptr;
    QWidget* banner_gap_ = nullptr;
    QWidget* banner_spacer_ = nullptr;
    QLabel* id_value_ = nullptr;
    QLabel* pin_value_ = nullptr;
    QPushButton* copy_id_button_ = nullptr;
    QPushButton* copy_pin_button_ = nullptr;
    QWidget* connect_card_ = nullptr;
    QLineEdit* remote_id_field_ = nullptr;
    QLineEdit* remote_pin_field_ = nullptr;
    QPushButton* connect_button_ = nullptr;
    QLabel* connect_hint_ = nullptr;
    QPushButton* technician_signin_link_ = nullptr;
    QMenu* technician_menu_ = nullptr;
    QPushButton* enrol_link_ = nullptr;
    QWidget* recents_area_ = nullptr;
    QVBoxLayout* recent_list_layout_ = nullptr;
    QPushButton* recents_clear_button_ = nullptr;
    std::vector<RecentEntry> recents_;
    bool recents_loaded_ = false;
};

}  // namespace ondalume
