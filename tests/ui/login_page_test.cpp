// The technician login page: its two modes and their checks on a window without a relay, and
// real sign-ins, password changes, logouts and enrolment against the real ondalume-relay.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <QCoreApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

#include "app/ui/custom_events.hpp"
#include "internet/control_line.hpp"
#include "internet/relay_client.hpp"
#include "internet/relay_wire.hpp"
#include "tests/internet/relay_fixture.hpp"
#include "tests/ui/app_support.hpp"

namespace ondalume::test {
namespace {

// Return pressed in a field, as the keyboard delivers it.
void press_return(QLineEdit* field) {
    // Press and release are both delivered synchronously, as a keyboard sends them; the field
    // reacts to Return on the press.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &release);
}

bool on_login_page(MainWindow& window) {
    // The login page counts as open only when it is the stack's current page.
    return window.stack()->currentWidget() == window.login_page();
}

// ---- without a relay ----

class LoginPage : public ::testing::Test {
protected:
    // Members are built in declaration order, so app exists before window binds to its MainWindow.
    LoginPage() : app(technician()), window(app.window()) {}

    void SetUp() override {
        // Without a relay configuration, the server label settles on the not-configured text; the
        // tests start only after that.
        ASSERT_TRUE(wait_until([&] {
            return window.login_page()->server_label()->text() ==
                   QStringLiteral("○ Internet não configurada");
        })) << window.login_page()->server_label()->text().toStdString();
    }

    // A login result as the sign-in worker posts it.
    void post_result(bool ok, const std::string& message, bool change_required = false) {
        // The same event type the sign-in worker posts, so the window handles it on its own event
        // loop; pump_events lets that happen before any check.
        QCoreApplication::postEvent(&window, new _LoginResultEvent(ok, message, change_required));
        pump_events();
    }

    AppFixture app;
    MainWindow& window;
};

TEST_F(LoginPage, opens_in_login_mode_without_rail_and_refuses_incomplete_input) {
    EXPECT_TRUE(on_login_page(window));
    EXPECT_TRUE(window.rail()->isHidden());
    EXPECT_TRUE(window.status_bar_band()->isHidden());
    EXPECT_FALSE(window.login_page()->login_button()->isEnabled());
    EXPECT_EQ(window.login_page()->login_button()->text(), QStringLiteral("Entrar"));
    EXPECT_EQ(window.login_page()->status()->text(),
              QStringLiteral("Aguardando o servidor para entrar…"));
    EXPECT_TRUE(window.login_page()->mfa_field()->isHidden());
    EXPECT_FALSE(
        window.login_page()->new_password_field()->isVisibleTo(window.login_page()->card()));
    EXPECT_FALSE(window.login_page()->change_mode());
    EXPECT_FALSE(window.technician_signed_in());
    // Asking for the dashboard while nobody is signed in leaves the login page in front.
    window.show_dashboard();
    EXPECT_TRUE(on_login_page(window)) << "nobody signed in";

    struct Case {
        const char* user;
        const char* password;
        const char* mfa;
        bool reveal_mfa_first;
        QString status;
    };
    const QString incomplete = QStringLiteral("Informe e-mail (ou usuário) e senha.");
    const QString mfa_length = QStringLiteral("O código MFA tem 6 dígitos.");
    const QString offline =
        QStringLiteral("Sem conexão com o servidor. Servidor relay não configurado.");
    // Each case fills all three fields and presses Return in the password field. Blanks alone
    // count as an empty user. MFA is checked before the user: an empty user with "123" gets the
    // MFA message, while an empty user with "123456" gets the incomplete-input message. Complete
    // input gets past the local checks and meets the missing relay.
    const std::vector<Case> cases = {
        {"", "senha", "", false, incomplete},
        {"   ", "senha", "", false, incomplete},
        {"ana", "", "", false, incomplete},
        {"ana", "senha", "", false, offline},
        // Only digits count: five characters with four digits make a 4-digit code.
        {"ana", "senha", "1a234", true, mfa_length},
        {"", "senha", "123", true, mfa_length},
        {"", "senha", "123456", true, incomplete},
        {"ana", "senha", "12345x", true, mfa_length},
        {"ana", "senha", "123456", true, offline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + "/" + c.mfa);
        // Only the first case that needs the MFA field reveals it; the later ones find it visible
        // already.
        if (c.reveal_mfa_first && window.login_page()->mfa_field()->isHidden()) {
            // A refusal that mentions MFA, in any case, reveals the field for good.
            post_result(false, "Código mfa inválido.");
            EXPECT_FALSE(window.login_page()->mfa_field()->isHidden());
            EXPECT_EQ(window.focusWidget(), window.login_page()->mfa_field());
            EXPECT_EQ(window.login_page()->status()->text(),
                      QStringLiteral("Código mfa inválido."));
        }
        window.login_page()->user_field()->setText(QString::fromUtf8(c.user));
        window.login_page()->password_field()->setText(QString::fromUtf8(c.password));
        window.login_page()->mfa_field()->setText(QString::fromUtf8(c.mfa));
        press_return(window.login_page()->password_field());
        EXPECT_EQ(window.login_page()->status()->text(), c.status);
    }

    // A later refusal without MFA in it keeps the field, empties it and focuses it.
    window.login_page()->mfa_field()->setText(QStringLiteral("123456"));
    // A refusal with an empty message shows the generic refusal text.
    post_result(false, "");
    EXPECT_EQ(window.login_page()->status()->text(), QStringLiteral("Autenticação recusada."));
    EXPECT_FALSE(window.login_page()->mfa_field()->isHidden());
    EXPECT_TRUE(window.login_page()->mfa_field()->text().isEmpty());
    EXPECT_EQ(window.focusWidget(), window.login_page()->mfa_field());
}

TEST_F(LoginPage, change_mode_checks_the_new_password_before_any_contact) {
    window.login_page()->user_field()->setText(QStringLiteral("ana"));
    window.login_page()->password_field()->setText(QStringLiteral("provisoria-123456"));
    // A refusal with change_required set switches the page into change mode.
    post_result(false, "", true);
    ASSERT_TRUE(window.login_page()->change_mode());
    EXPECT_EQ(window.login_page()->login_button()->text(),
              QStringLiteral("Salvar nova senha e entrar"));
    EXPECT_FALSE(window.login_page()->new_password_field()->isHidden());
    EXPECT_TRUE(
        window.login_page()->new_password_field()->isVisibleTo(window.login_page()->card()));
    EXPECT_EQ(window.login_page()->status()->text(),
              QStringLiteral("Defina sua senha definitiva para continuar."));
    EXPECT_EQ(window.focusWidget(), window.login_page()->new_password_field());
    // On the next turn the card claims the height its rows need at its width, so the page
    // scrolls instead of squeezing the wrapped description.
    QWidget* card = window.login_page()->card();
    // The card sets its minimum height on a later event-loop turn, so the test polls for it.
    EXPECT_TRUE(wait_until([&] {
        const int needed = card->layout()->heightForWidth(card->width());
        return needed > 0 && card->minimumHeight() == needed;
    })) << card->minimumHeight();

    struct Case {
        QString fresh;
        QString repeat;
        QString status;
        QLineEdit* focus;
    };
    QLineEdit* fresh_field = window.login_page()->new_password_field();
    QLineEdit* repeat_field = window.login_page()->repeat_field();
    // "ç" takes two UTF-8 bytes, so eleven of them make 22 bytes and still fail the 12-character
    // rule. A mismatch focuses the repeat field, and reusing the provisional password typed above
    // is refused.
    const std::vector<Case> cases = {
        {QStringLiteral("abcdefghijk"), QStringLiteral("abcdefghijk"),
         QStringLiteral("A nova senha precisa ter pelo menos 12 caracteres."), fresh_field},
        // Eleven characters, 22 bytes: characters are what counts.
        {QStringLiteral("ççççççççççç"), QStringLiteral("ççççççççççç"),
         QStringLiteral("A nova senha precisa ter pelo menos 12 caracteres."), fresh_field},
        {QStringLiteral("abcdefghijkl"), QStringLiteral("abcdefghijkx"),
         QStringLiteral("As senhas não conferem."), repeat_field},
        {QStringLiteral("provisoria-123456"), QStringLiteral("provisoria-123456"),
         QStringLiteral("A nova senha precisa ser diferente da provisória."), fresh_field},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fresh.toStdString());
        // Focus is cleared before each try, so the expected focus shows where the page put it, not
        // what was left over.
        if (QWidget* focused = window.focusWidget()) {
            focused->clearFocus();
        }
        fresh_field->setText(c.fresh);
        repeat_field->setText(c.repeat);
        // Return in the repeat field submits just as in the other fields.
        press_return(repeat_field);
        EXPECT_EQ(window.login_page()->status()->text(), c.status);
        EXPECT_EQ(window.focusWidget(), c.focus);
        EXPECT_TRUE(window.login_page()->change_mode());
    }

    // Twelve characters pass; the worker then meets the relay that is not there.
    fresh_field->setText(QStringLiteral("abcdefghijkl"));
    repeat_field->setText(QStringLiteral("abcdefghijkl"));
    press_return(fresh_field);
    EXPECT_EQ(window.login_page()->status()->text(), QStringLiteral("Salvando a nova senha…"));
    EXPECT_FALSE(window.login_page()->login_button()->isEnabled());
    // The worker answers off the GUI thread; the button is disabled meanwhile and re-enabled when
    // the result arrives.
    ASSERT_TRUE(wait_until([&] { return window.login_page()->login_button()->isEnabled(); }));
    EXPECT_EQ(window.login_page()->status()->text(), QString::fromUtf8(RELAY_DEVICE_NOT_READY));
    EXPECT_TRUE(window.login_page()->change_mode());
    EXPECT_EQ(window.focusWidget(), fresh_field);
}

// ---- against the real relay ----

constexpr const char* DEFINITIVE = "definitiva-da-ana-2024";

class LoginWithRelay : public ::testing::Test {
protected:
    // Members are built in order: pki, server_dir, relay, app, window. The relay is therefore
    // running, with its port known, when adjust writes the configuration during app's
    // construction.
    LoginWithRelay()
        : relay(server_dir.path(), pki),
          app(technician(),
              [this](MainWindowOptions& options) {
                  // The shipped configuration points at this relay's port and CA, and is written
                  // before MainWindow reads it.
                  write_file(options.shipped_relay_config,
                             Installation::relay_config(relay.port(), pki.ca_file).dump());
              }),
          window(app.window()) {}

    void SetUp() override {
        // Reaching a real relay can take longer, hence 30 seconds.
        ASSERT_TRUE(wait_until(
            [&] {
                return window.login_page()->server_label()->text() ==
                       QStringLiteral("● Internet pronta");
            },
            std::chrono::seconds(30)))
            << window.login_page()->server_label()->text().toStdString();
        ASSERT_TRUE(window.login_page()->login_button()->isEnabled());
    }

    // Clicks the main button and waits for the worker's answer.
    void submit() {
        window.login_page()->login_button()->click();
        // A disabled button right after the click shows the worker has started.
        EXPECT_FALSE(window.login_page()->login_button()->isEnabled());
        ASSERT_TRUE(wait_until([&] { return window.login_page()->login_button()->isEnabled(); },
                               std::chrono::seconds(30)));
    }

    void expect_signed_in(const QString& name) {
        EXPECT_TRUE(window.technician_signed_in());
        EXPECT_EQ(window.stack()->currentWidget(), window.dashboard());
        EXPECT_FALSE(window.rail()->isHidden());
        EXPECT_FALSE(window.status_bar_band()->isHidden());
        EXPECT_EQ(window.dashboard()->technician_signin_link()->text(),
                  QStringLiteral("Técnico: ") + name);
        EXPECT_FALSE(window.login_page()->change_mode());
        EXPECT_EQ(window.login_page()->login_button()->text(), QStringLiteral("Entrar"));
        for (QLineEdit* field :
             {window.login_page()->password_field(), window.login_page()->mfa_field(),
              window.login_page()->new_password_field(), window.login_page()->repeat_field()}) {
            EXPECT_TRUE(field->text().isEmpty());
        }
        EXPECT_TRUE(window.login_page()->status()->text().isEmpty());
        // After sign-in the focus goes to the connect field, found by its placeholder.
        EXPECT_EQ(window.focusWidget(), connect_field(window, "000 000 000"));
        EXPECT_NE(button_with_text(window.rail(), QStringLiteral("Sair do técnico")), nullptr);
        EXPECT_TRUE(rail_names(name)) << "the rail's user block shows the technician";
    }

    // Whether the rail's user block names `name` (its full text is the tooltip).
    bool rail_names(const QString& name) {
        for (auto* label : window.rail()->findChildren<QLabel*>()) {
            if (label->toolTip() == name) {
                return true;
            }
        }
        return false;
    }

    // The relay's answer to a refresh of `token`, asked directly.
    nlohmann::json refresh_reply(const std::string& token) {
        // A separate connection through the window's relay client sends a refresh with the relay's
        // session ID and returns the relay's JSON answer.
        auto stream = window.relay()._open_server_socket();
        send_control(*stream, nlohmann::json{{"mode", "refresh"},
                                             {"controller_id", window.relay().session_id()},
                                             {"access_token", token}});
        return recv_control(*stream);
    }

    // The PKI is shared by all tests and held by reference.
    const RelayPki& pki = shared_relay_pki();
    TempDir server_dir;
    RelayServerProcess relay;
    AppFixture app;
    MainWindow& window;
};

TEST_F(LoginWithRelay, mfa_and_a_provisional_password_lead_to_the_dashboard_and_logout_revokes) {
    // With the last argument true, Ana's account asks for an MFA code, as the first submit shows.
    const Technician ana = add_technician(relay, "ana", "Ana Souza", true);
    // The spaces around the name must not stop the sign-in; the field keeps them afterwards.
    window.login_page()->user_field()->setText(QStringLiteral(" ana "));
    window.login_page()->password_field()->setText(
        QString::fromStdString(ana.provisional_password));
    ASSERT_NO_FATAL_FAILURE(submit());
    EXPECT_EQ(window.login_page()->status()->text(),
              QString::fromUtf8(relay_wire::refused::MFA_REQUIRED.text));
    ASSERT_FALSE(window.login_page()->mfa_field()->isHidden());
    EXPECT_EQ(window.focusWidget(), window.login_page()->mfa_field());

    const std::string otp = ana.otp_now();
    window.login_page()->mfa_field()->setText(QString::fromStdString(otp));
    ASSERT_NO_FATAL_FAILURE(submit());
    ASSERT_TRUE(window.login_page()->change_mode());
    EXPECT_EQ(window.login_page()->status()->text(),
              QString::fromUtf8(relay_wire::refused::MUST_CHANGE_PASSWORD.text));
    EXPECT_FALSE(window.technician_signed_in());

    // The same code is entered again for the submit that also sets the new password.
    window.login_page()->mfa_field()->setText(QString::fromStdString(otp));
    window.login_page()->new_password_field()->setText(QString::fromUtf8(DEFINITIVE));
    window.login_page()->repeat_field()->setText(QString::fromUtf8(DEFINITIVE));
    ASSERT_NO_FATAL_FAILURE(submit());
    expect_signed_in(QStringLiteral("Ana Souza"));
    EXPECT_EQ(window.login_page()->user_field()->text(), QStringLiteral(" ana "))
        << "the user name stays";

    const std::string token = window.relay().access_token();
    ASSERT_FALSE(token.empty());
    // Before logout, the token still refreshes on the relay.
    EXPECT_TRUE(refresh_reply(token).value("ok", false));

    button_with_text(window.rail(), QStringLiteral("Sair do técnico"))->click();
    EXPECT_TRUE(on_login_page(window));
    EXPECT_FALSE(window.technician_signed_in());
    EXPECT_EQ(window.login_page()->status()->text(),
              QStringLiteral("Você saiu. Entre de novo para acessar computadores."));
    EXPECT_EQ(window.dashboard()->technician_signin_link()->text(),
              QStringLiteral("Entrar como técnico"));
    EXPECT_TRUE(window.rail()->isHidden());
    EXPECT_EQ(window.focusWidget(), window.login_page()->password_field());
    EXPECT_FALSE(rail_names(QStringLiteral("Ana Souza")));
    // Revocation reaches the relay asynchronously, so the refusal is polled for.
    EXPECT_TRUE(eventually([&] {
        return refresh_reply(token).value("error", "") == relay_wire::refused::TOKEN_EXPIRED.text;
    })) << "the token was revoked on the relay";

    // The dashboard's link leads back here with its own words.
    window.show_dashboard();
    // The link is not enabled at once after the dashboard opens, so the test waits for it.
    ASSERT_TRUE(
        eventually([&] { return window.dashboard()->technician_signin_link()->isEnabled(); }));
    window.dashboard()->technician_signin_link()->click();
    EXPECT_TRUE(on_login_page(window));
    EXPECT_EQ(window.login_page()->status()->text(),
              QStringLiteral("Entre como técnico para continuar."));
}

TEST_F(LoginWithRelay, signs_in_again_after_a_logout_and_returns_when_the_relay_ends_the_login) {
    const Technician bia = add_technician(relay, "bia", "Bia Lima", false);
    // Bia's definitive password is set directly through the relay client, so her sign-in needs no
    // change mode.
    ASSERT_TRUE(window.relay().change_password("bia", bia.provisional_password, "", DEFINITIVE));

    window.login_page()->user_field()->setText(QStringLiteral("bia"));
    window.login_page()->password_field()->setText(QStringLiteral("senha-errada-123"));
    ASSERT_NO_FATAL_FAILURE(submit());
    EXPECT_EQ(window.login_page()->status()->text(),
              QString::fromUtf8(relay_wire::refused::BAD_CREDENTIALS.text));
    EXPECT_FALSE(window.login_page()->mfa_field()->isHidden())
        << "the refusal does not tell whether the account uses MFA, so the code is offered";

    window.login_page()->password_field()->setText(QString::fromUtf8(DEFINITIVE));
    // Return starts the sign-in at once; "Autenticando…" is shown while the worker runs.
    press_return(window.login_page()->password_field());
    EXPECT_EQ(window.login_page()->status()->text(), QStringLiteral("Autenticando…"));
    ASSERT_TRUE(wait_until([&] { return window.technician_signed_in() && !on_login_page(window); },
                           std::chrono::seconds(30)));
    expect_signed_in(QStringLiteral("Bia Lima"));

    // Signed in, the dashboard's link opens the account menu, never the login page; its
    // "Sair do técnico" signs out.
    window.show_dashboard();
    ASSERT_TRUE(
        eventually([&] { return window.dashboard()->technician_signin_link()->isEnabled(); }));
    EXPECT_EQ(window.dashboard()->technician_signin_link()->text(),
              QStringLiteral("Técnico: Bia Lima"));
    window.dashboard()->technician_signin_link()->click();
    EXPECT_FALSE(on_login_page(window));
    ASSERT_NE(window.dashboard()->technician_menu(), nullptr);
    ASSERT_TRUE(wait_until([&] { return window.dashboard()->technician_menu()->isVisible(); }));
    QStringList entries;
    QAction* sign_out = nullptr;
    // Separators are left out of the entries, and the sign-out action is found by its text.
    for (QAction* action : window.dashboard()->technician_menu()->actions()) {
        if (!action->isSeparator()) {
            entries << action->text();
        }
        if (action->text() == QStringLiteral("Sair do técnico")) {
            sign_out = action;
        }
    }
    EXPECT_EQ(entries,
              (QStringList{QStringLiteral("Bia Lima"), QStringLiteral("Sair do técnico")}));
    ASSERT_NE(sign_out, nullptr);
    sign_out->trigger();
    // trigger() only fires the action, so the menu is closed by hand.
    window.dashboard()->technician_menu()->close();
    ASSERT_TRUE(on_login_page(window));
    EXPECT_FALSE(window.technician_signed_in());
    window.login_page()->password_field()->setText(QString::fromUtf8(DEFINITIVE));
    ASSERT_NO_FATAL_FAILURE(submit());
    expect_signed_in(QStringLiteral("Bia Lima"));

    // The relay ends the login: its reason comes back on the page.
    window.relay()._drop_login("Sessão do técnico encerrada pelo servidor.");
    ASSERT_TRUE(wait_until([&] { return on_login_page(window); }));
    EXPECT_EQ(window.login_page()->status()->text(),
              QStringLiteral("Sessão do técnico encerrada pelo servidor."));
    EXPECT_EQ(window.dashboard()->technician_signin_link()->text(),
              QStringLiteral("Entrar como técnico"));
    EXPECT_TRUE(window.rail()->isHidden());
    EXPECT_FALSE(window.technician_signed_in());
}

QInputDialog* enrolment_dialog() {
    QInputDialog* dialog = nullptr;
    // dialog stays null if no input dialog shows up in time.
    wait_until([&] { return (dialog = top_level_of_type<QInputDialog>()) != nullptr; });
    return dialog;
}

TEST(Enrolment, the_dialog_passes_the_code_to_the_relay) {
    // A relay that admits only enrolled computers: this one waits for its code.
    const RelayPki& pki = shared_relay_pki();
    TempDir server_dir;
    // With require_enrollment set, this relay admits only enrolled computers, so the link to enrol
    // is shown.
    RelayServerProcess relay(server_dir.path(), pki, {{"require_enrollment", true}});
    AppFixture app(technician(), [&](MainWindowOptions& options) {
        write_file(options.shipped_relay_config,
                   Installation::relay_config(relay.port(), pki.ca_file).dump());
    });
    MainWindow& window = app.window();
    QPushButton* link = window.dashboard()->enrol_link();
    ASSERT_FALSE(link->isHidden());

    link->click();
    QInputDialog* dialog = enrolment_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Cadastrar computador"));
    EXPECT_EQ(dialog->labelText(),
              QStringLiteral("Informe o código de cadastro de uso único gerado no servidor:"));
    EXPECT_EQ(dialog->textEchoMode(), QLineEdit::Password);
    // Cancelling shows no message box.
    dialog->reject();  // cancel does nothing
    pump_events();
    EXPECT_EQ(top_level_of_type<QMessageBox>(), nullptr);

    link->click();
    dialog = enrolment_dialog();
    ASSERT_NE(dialog, nullptr);
    // A five-letter code ends in an error box.
    dialog->setTextValue(QStringLiteral("curto"));
    dialog->accept();
    QMessageBox* box = wait_for_message_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Cadastro"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->text(), QStringLiteral("Código de cadastro inválido."));
    box->accept();
    // Waiting for the box to close keeps the next wait_for_message_box from finding this one.
    ASSERT_TRUE(wait_until([] { return top_level_of_type<QMessageBox>() == nullptr; }));

    link->click();
    dialog = enrolment_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setTextValue(QString::fromStdString(relay.make_enrollment_code()));
    dialog->accept();
    box = wait_for_message_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->text(), QStringLiteral("Código recebido. O cadastro será concluído "
                                          "automaticamente pelo relay."));
    box->accept();
    // The relay reaches the ready state only after taking a valid code.
    EXPECT_TRUE(wait_until(
        [&] {
            return window.login_page()->server_label()->text() ==
                   QStringLiteral("● Internet pronta");
        },
        std::chrono::seconds(30)))
        << "the relay took the code";
    // Enrolment leaves a device token behind, and the link is hidden from then on.
    EXPECT_FALSE(window.relay().device_token().empty());
    EXPECT_TRUE(link->isHidden());
}

}  // namespace
}  // namespace ondalume::test
