#pragma once
// LoginPage: the technician's sign-in (technician builds only). It owns the card and its fields,
// checks what was typed (a user and a password, an MFA code of 6 digits, a definitive password
// of at least 12 characters typed twice and different from the provisional one) and switches
// between signing in and setting the definitive password.
//
// The page talks to no server: a complete request leaves as signInRequested or
// passwordChangeRequested, and MainWindow, which runs it against the relay, answers with
// show_busy / show_result. Passwords stay in the fields and those signals only.
//
// GUI thread only.

#include <string>

#include <QScrollArea>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ondalume {

class LoginPage : public QScrollArea {
    Q_OBJECT

public:
    explicit LoginPage(QWidget* parent = nullptr);

    // A message under the button (empty clears it).
    void show_message(const QString& text);
    // A request is under way: the button waits and the message says what is happening.
    void show_busy(const QString& text);
    // The relay's answer. A refusal that asks for MFA shows the code's field; a provisional
    // password switches to the definitive one; success clears the secrets and the message.
    void show_result(bool ok, const QString& message, const std::string& code,
                     bool change_required);
    // The server's state under the card, and whether the button can be used.
    void set_server_status(const QString& text, bool online);
    void set_server_ready(bool ready);
    // The password field when a user is already typed, else the user field.
    void focus_first_field();
    // Grows the card to fit its wrapped texts (after it was laid out).
    void fit_card();
    bool change_mode() const { return change_mode_; }

    // ---- widgets (tests) ----
    QLineEdit* user_field() const { return user_field_; }
    QLineEdit* password_field() const { return password_field_; }
    QLineEdit* mfa_field() const { return mfa_field_; }
    QLineEdit* new_password_field() const { return new_password_field_; }
    QLineEdit* repeat_field() const { return repeat_field_; }
    QPushButton* login_button() const { return login_button_; }
    QLabel* status() const { return status_; }
    QLabel* server_label() const { return server_label_; }
    QWidget* card() const { return card_; }

signals:
    void signInRequested(const QString& username, const QString& password, const QString& otp);
    void passwordChangeRequested(const QString& username, const QString& current,
                                 const QString& otp, const QString& fresh);

private:
    // The main button and Return: the action of the current mode.
    void _submit();
    void _sign_in();
    void _change_password();
    void _set_change_mode(bool on);

    QWidget* card_ = nullptr;
    QLineEdit* user_field_ = nullptr;
    QLineEdit* password_field_ = nullptr;
    QLineEdit* mfa_field_ = nullptr;
    QWidget* change_rows_ = nullptr;
    QLineEdit* new_password_field_ = nullptr;
    QLineEdit* repeat_field_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* server_label_ = nullptr;
    bool change_mode_ = false;
};

}  // namespace ondalume
