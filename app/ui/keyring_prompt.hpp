#pragma once
// The box shown at start-up, before the main window, when the keyring that holds the key of
// this computer's identity does not answer: wait for it (try again), move the key to the key
// file, or give up. What each answer does is decided in security/identity_protection.hpp; this
// box only asks. Closing it counts as giving up.
//
// Threads: the GUI thread.

#include <QDialog>

#include "security/identity_protection.hpp"

class QLabel;
class QPushButton;

namespace ondalume {

class KeyringPrompt : public QDialog {
    Q_OBJECT

public:
    // retried: the previous answer needed the keyring and it still did not answer; the box then
    // says so above the choices.
    explicit KeyringPrompt(bool retried, QWidget* parent = nullptr);

    // The answer once the box is closed; cancel until a choice was made.
    KeyringChoice choice() const { return choice_; }

    QPushButton* retry_button() const { return retry_; }
    QPushButton* move_button() const { return move_; }
    QPushButton* cancel_button() const { return cancel_; }
    QLabel* retry_note() const { return note_; }

private:
    void _choose(KeyringChoice choice);

    KeyringChoice choice_ = KeyringChoice::cancel;
    QPushButton* retry_ = nullptr;
    QPushButton* move_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* note_ = nullptr;
};

// Shows the box (application-modal; it runs before the application's own event loop) and
// returns the answer.
KeyringChoice ask_keyring_choice(bool retried);

}  // namespace ondalume
