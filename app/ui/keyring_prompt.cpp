/*
 * Builds and runs the start-up box that asks what to do when the session keyring does not answer.
 * The constructor stacks a title, the explanation, the choices and a retry note that is shown only
 * when retried is set, then adds three buttons. Each button records its KeyringChoice through
 * _choose, which closes the box with reject for cancel and with accept otherwise.
 * ask_keyring_choice runs the box with exec and returns the recorded choice. Closing the box
 * without a button leaves the choice at cancel.
 */
#include "app/ui/keyring_prompt.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/constants.hpp"
#include "app/ui/ui_text.hpp"

namespace ondalume {
namespace {

// Wide enough for the choices to read as a few lines each.
constexpr int TEXT_WIDTH = 560;

}  // namespace

KeyringPrompt::KeyringPrompt(bool retried, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("KeyringPrompt"));
    setWindowTitle(qs(APP_NAME));
    setModal(true);

    auto* title = new QLabel(QStringLiteral("O chaveiro da sessão não respondeu"), this);
    title->setObjectName(QStringLiteral("OwnerAccessTitle"));

    auto* explanation = new QLabel(
        QStringLiteral("A chave que protege a identidade deste computador está guardada no "
                       "chaveiro da sessão (Secret Service), que não está em execução ou está "
                       "bloqueado. Sem ela o Ondalume não abre a identidade, e ela nunca é "
                       "trocada por uma nova."),
        this);
    explanation->setWordWrap(true);

    auto* choices = new QLabel(
        QStringLiteral("Inicie ou desbloqueie o chaveiro e escolha “Tentar novamente”.\n\n"
                       "Se esta sessão não costuma ter chaveiro, escolha “Mover para arquivo de "
                       "chave”: com o chaveiro respondendo uma última vez, a chave passa para um "
                       "arquivo que só a sua conta pode ler, e o Ondalume deixa de depender do "
                       "chaveiro. Quando um chaveiro voltar a responder, a chave volta para ele."),
        this);
    choices->setWordWrap(true);

    note_ = new QLabel(QStringLiteral("O chaveiro ainda não respondeu. Inicie ou desbloqueie o "
                                      "chaveiro e tente de novo."),
                       this);
    note_->setObjectName(QStringLiteral("HintError"));
    note_->setWordWrap(true);
    // The note is built in every case and only made visible after a retry that still found no
    // keyring.
    note_->setVisible(retried);

    retry_ = new QPushButton(QStringLiteral("Tentar novamente"), this);
    retry_->setObjectName(QStringLiteral("Primary"));
    // As the default button, "Tentar novamente" is what Enter picks.
    retry_->setDefault(true);
    move_ = new QPushButton(QStringLiteral("Mover para arquivo de chave"), this);
    move_->setObjectName(QStringLiteral("Ghost"));
    cancel_ = new QPushButton(QStringLiteral("Cancelar"), this);
    cancel_->setObjectName(QStringLiteral("Ghost"));
    connect(retry_, &QPushButton::clicked, this, [this] { _choose(KeyringChoice::wait); });
    connect(move_, &QPushButton::clicked, this,
            [this] { _choose(KeyringChoice::move_to_key_file); });
    connect(cancel_, &QPushButton::clicked, this, [this] { _choose(KeyringChoice::cancel); });

    // Cancel sits alone on the left, and the stretch pushes the move and retry buttons to the
    // right edge.
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(move_);
    buttons->addWidget(retry_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);
    layout->addWidget(title);
    layout->addWidget(explanation);
    layout->addWidget(choices);
    layout->addWidget(note_);
    layout->addLayout(buttons);
    // Wrapped labels take the height their width needs; the box never shrinks below that, nor
    // below the buttons' own widths.
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    // Each label is at least 560 wide, and SetMinimumSize holds the box to its layout's minimum.
    // With margins of 24 on each side, the box is therefore at least 608 wide, and at least as
    // tall as the wrapped text needs.
    for (QLabel* text : {title, explanation, choices, note_}) {
        text->setMinimumWidth(TEXT_WIDTH);
    }
}

void KeyringPrompt::_choose(KeyringChoice choice) {
    // choice_ is set before the box closes, so the answer is already in place when exec returns.
    choice_ = choice;
    if (choice == KeyringChoice::cancel) {
        reject();
    } else {
        accept();
    }
}

KeyringChoice ask_keyring_choice(bool retried) {
    // The box has no parent. exec runs its own event loop until one of the buttons, or closing the
    // box, ends it.
    KeyringPrompt prompt(retried);
    prompt.exec();
    return prompt.choice();
}

}  // namespace ondalume
