// The window's side of updates (offers, the pending update, rollback, the check schedule) and of
// the relay client (internet badge, enrolment link, access-log wiring).

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "app/host/host_service.hpp"
#include "app/ui/ui_bridge.hpp"
#include "internet/relay_client.hpp"
#include "security/crypto.hpp"
#include "tests/ui/app_support.hpp"
#include "tests/updates/test_signing.hpp"
#include "updates/debian_update.hpp"

namespace ondalume::test {
namespace {

// The shipped relay configuration the fixture's window reads.
std::function<void(MainWindowOptions&)> with_config(const std::string& json) {
    // The lambda keeps its own copy of the JSON text, so the returned callback can run after this
    // call has returned; it only writes that text to the options' shipped relay config path.
    return [json](MainWindowOptions& options) { write_file(options.shipped_relay_config, json); };
}

// Polls until the top-level message box carries this title. The condition is checked again after
// the wait because wait_until's result is dropped, and at timeout `found` may hold a box with
// another title or none; both cases return nullptr.
QMessageBox* wait_for_box(const QString& title) {
    QMessageBox* found = nullptr;
    wait_until([&] {
        found = top_level_of_type<QMessageBox>();
        return found != nullptr && found->windowTitle() == title;
    });
    return found != nullptr && found->windowTitle() == title ? found : nullptr;
}

// The box must offer `which`, since QMessageBox::button returns null for a button it lacks.
// Pumping events afterwards lets the window act on the answer before the test goes on.
void answer(QMessageBox* box, QMessageBox::StandardButton which) {
    box->button(which)->click();
    pump_events();
}

TEST(Updates, an_update_found_during_an_access_waits_for_the_button) {
    AppFixture app;
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    // Admission makes an access active; the update then arrives while incoming_count is 1.
    ASSERT_TRUE(wait_until([&] { return app.window().incoming_count() == 1; }));

    app.window().bridge().emit_update_ready("/tmp/Ondalume_Setup_v2.3.0.exe", "2.3.0");
    QPushButton* button = app.window().updates()->update_button();
    ASSERT_TRUE(wait_until([&] { return button->text() == QStringLiteral("Instalar 2.3.0"); }));
    // During the access the ready update only relabels the button as an install of that version;
    // no question box appears.
    EXPECT_EQ(top_level_of_type<QMessageBox>(), nullptr);  // nothing asked during the access

    controller->send(nlohmann::json{{"type", "disconnect"}});
    // Both the incoming count and the owner windows must be empty before the click, so the
    // question comes with no access under way.
    ASSERT_TRUE(wait_until([&] {
        return app.window().incoming_count() == 0 && app.window().owner_windows().empty();
    }));
    button->click();
    QMessageBox* box = wait_for_box(QStringLiteral("Atualização verificada"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("A versão 2.3.0 foi baixada e teve assinatura e SHA-256 "
                                          "validados.\n\nInstalar agora?"));
    // The button goes back to its check label as soon as the question is shown, before any answer.
    EXPECT_EQ(button->text(), QStringLiteral("Verificar atualizações"));
    // Answering No installs nothing, so the window is still running afterwards.
    answer(box, QMessageBox::No);
    EXPECT_FALSE(app.window().has_shut_down());
}

TEST(Updates, a_newer_version_elsewhere_is_offered_as_a_download_link) {
    AppFixture app;
    // The text names only the version; the download URL is not shown in it.
    app.window().bridge().emit_update_available("2.3.0", "https://example.invalid/o.deb");
    QMessageBox* box = wait_for_box(QStringLiteral("Atualização disponível"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("A versão 2.3.0 do Ondalume já está disponível.\n\n"
                                          "Abrir o download agora?"));
    answer(box, QMessageBox::No);
}

TEST(Updates, a_manual_check_that_fails_says_why_and_frees_the_button) {
    AppFixture app;  // no update keys or server in this configuration
    QPushButton* button = app.window().updates()->update_button();
    button->click();
    // The button is disabled right after the click, while the check is still running.
    EXPECT_FALSE(button->isEnabled());
    QMessageBox* box = wait_for_box(QStringLiteral("Atualizações"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(),
              QStringLiteral("Servidor de atualização ou chave pública não configurado"));
    // The button is freed even while the error box is still open, before it is answered.
    ASSERT_TRUE(wait_until([&] { return button->isEnabled(); }));
    EXPECT_EQ(button->text(), QStringLiteral("Verificar atualizações"));
    answer(box, QMessageBox::Ok);
}

TEST(Updates, rollback_button_shows_only_with_a_verified_previous_package) {
    // The previous package is kept in the data folder beside its signed manifest; the button
    // appears only while both still verify with the update key of this installation.
    const auto key = Ed25519PrivateKey::generate();
    // The bytes begin like an ar archive, as a .deb does; they are hashed and sized into the
    // manifest below.
    const std::string package = "!<arch>\ndebian-binary   pacote de teste";
    // The signed manifest fixes both size and SHA-256 of exactly these bytes, so any other kept
    // bytes fail against it.
    const nlohmann::json manifest =
        signed_copy({{"version", "2.1.0"},
                     {"size", package.size()},
                     {"sha256", hex_lower(sha256(as_bytes(package)))},
                     {"installer_url", "https://updates.example/dl/ondalume-client_2.1.0.deb"},
                     {"platform", "linux"},
                     {"role", "client"},
                     {"architecture", debian_architecture()}},
                    key);
    const std::string with_key =
        nlohmann::json{
            {"updates", {{"public_key", public_key_text(key)}, {"allow_insecure_dev", true}}}}
            .dump();
    // With empty bytes only the config is written and no previous folder exists. Otherwise the
    // same signed manifest is always kept, so "package changed since" differs from it by one
    // trailing byte and "no update key here" has no public key to check the signature with.
    const auto keep = [&](const std::string& bytes, const std::string& config) {
        return [=](MainWindowOptions& options) {
            write_file(options.shipped_relay_config, config);
            if (bytes.empty()) return;
            const auto previous = options.data_dir / "updates" / "previous";
            std::filesystem::create_directories(previous);
            write_file(previous / "package.deb", bytes);
            write_file(previous / "manifest.json", manifest.dump());
        };
    };
    const struct {
        const char* name;
        std::string kept;
        std::string config;
        bool shown;
    } cases[] = {
        {"nothing kept", "", with_key, false},
        {"kept and verified", package, with_key, true},
        {"package changed since", package + "x", with_key, false},
        {"no update key here", package, "{}", false},
    };
    for (const auto& c : cases) {
        // GTEST_SKIP returns from the whole test body, so on a system without dpkg the first
        // iteration ends every case.
        if (!is_debian_system()) {
            GTEST_SKIP() << "the kept package is a Debian package; this system has no dpkg";
        }
        AppFixture app({}, keep(c.kept, c.config));
        // isHidden is used because it reflects the button's own hidden flag even when the window
        // itself is not on screen, which isVisible would not.
        EXPECT_EQ(!app.window().updates()->rollback_button()->isHidden(), c.shown) << c.name;
        // Only a shown button is clicked; the confirmation is then answered No so nothing is
        // installed.
        if (!c.shown) continue;
        app.window().updates()->rollback_button()->click();
        QMessageBox* box = wait_for_box(QStringLiteral("Restaurar versão anterior"));
        ASSERT_NE(box, nullptr) << c.name;
        EXPECT_EQ(box->text(), QStringLiteral("Deseja instalar de novo a versão anterior "
                                              "verificada?\n\nO sistema pedirá a senha de "
                                              "administrador."));
        answer(box, QMessageBox::No);
    }
}

// Here the question is already open when the access begins, the reverse order of the first test.
TEST(Updates, an_install_answered_after_an_access_began_waits_for_the_access_to_end) {
    AppFixture app;
    app.window().bridge().emit_update_ready("/tmp/ondalume-client_2.3.0.deb", "2.3.0");
    QMessageBox* box = wait_for_box(QStringLiteral("Atualização verificada"));
    ASSERT_NE(box, nullptr);
    // The question stays open while a technician is let in; "Sim" comes after.
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    answer(box, QMessageBox::Yes);
    QPushButton* button = app.window().updates()->update_button();
    // After Yes the install is held back: the button offers the same version again instead of
    // starting it.
    ASSERT_TRUE(wait_until([&] { return button->text() == QStringLiteral("Instalar 2.3.0"); }));
    pump_events();
    // No later box means neither an install result nor a refusal was reported during the access.
    EXPECT_EQ(top_level_of_type<QMessageBox>(), nullptr) << "nothing was installed or refused";
    EXPECT_FALSE(app.window().has_shut_down());
}

// The table maps auto_check_hours to the timer: 0 falls back to 6 h, 2 gives 2 h, and -1 turns the
// periodic check off (nullopt).
TEST(Updates, the_periodic_check_follows_auto_check_hours) {
    struct Case {
        const char* value;
        std::optional<std::chrono::milliseconds> interval;
    };
    for (const Case& c : {Case{"0", std::chrono::hours(6)}, Case{"2", std::chrono::hours(2)},
                          Case{"-1", std::nullopt}}) {
        // The config is assembled as text, e.g. value "2" gives {"updates": {"auto_check_hours":
        // 2}}.
        AppFixture app(
            {}, with_config(std::string(R"({"updates": {"auto_check_hours": )") + c.value + "}}"));
        EXPECT_EQ(app.window().updates()->periodic_interval(), c.interval) << c.value;
    }
    // A non-numeric value must make the MainWindow constructor throw, so the window is built by
    // hand with its own data and key folders, letting the constructor call sit inside
    // EXPECT_THROW.
    TempDir data;
    TempDir keys;
    write_file(data / "shipped.json", R"({"updates": {"auto_check_hours": "seis"}})");
    MainWindowOptions options;
    options.data_dir = data.path();
    options.secrets = make_key_file_store(keys / "data.key");
    options.bind_address = "127.0.0.1";
    options.tcp_port = 0;
    options.discovery = false;
    options.tray = false;
    options.shipped_relay_config = data / "shipped.json";
    EXPECT_THROW(MainWindow window(options), std::runtime_error);
}

TEST(RelayWiring, a_relay_that_is_off_shows_the_optional_server) {
    // With the relay disabled the badge shows the optional-server state and the enrolment link
    // stays hidden.
    AppFixture app({}, with_config(R"({"enabled": false})"));
    ASSERT_TRUE(wait_until([&] {
        return app.window().internet_badge()->text() == QStringLiteral("○ Servidor opcional");
    }));
    EXPECT_EQ(app.window().internet_badge()->objectName(), QStringLiteral("StatusOptional"));
    EXPECT_TRUE(app.window().dashboard()->enrol_link()->isHidden());
}

TEST(RelayWiring, an_unreachable_relay_shows_offline_and_keeps_the_access_log) {
    // The relay is enabled but pointed at loopback port 1, where it is expected to be unreachable;
    // the badge may take up to 20 s to turn offline.
    AppFixture app({BuildRole::technician},
                   with_config(R"({"enabled": true, "host": "127.0.0.1", "port": 1})"));
    ASSERT_TRUE(wait_until(
        [&] {
            return app.window().internet_badge()->text() == QStringLiteral("● Internet offline");
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(app.window().internet_badge()->objectName(), QStringLiteral("StatusOffline"));
    EXPECT_FALSE(
        app.window().dashboard()->enrol_link()->isHidden());  // enabled, and no device token yet
    // The technician sign-in link stays disabled while the relay is offline.
    EXPECT_FALSE(app.window().dashboard()->technician_signin_link()->isEnabled());

    // A refused request reaches the access log, which waits on disk for the relay.
    auto request = app.request_access();
    OwnerAccessWindow* panel = app.wait_for_panel();
    ASSERT_NE(panel, nullptr);
    panel->refuse_button()->click();
    // Waiting on the reply ensures the refusal has been fully handled before the log queue is
    // checked.
    request.reply.get();
    // A refusal is logged as a session_consented event; with the relay offline it stays pending
    // and is written to events_queue.jsonl in the data folder.
    ASSERT_TRUE(wait_until([&] { return app.window().relay().pending_events() >= 1; }));
    EXPECT_NE(read_file(app.data / "events_queue.jsonl").find("session_consented"),
              std::string::npos);

    // Quitting gives the log its 3 s and stops; the queue stays for the next run.
    const auto start = std::chrono::steady_clock::now();
    app.window().quit_app();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(app.window().has_shut_down());
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_NE(read_file(app.data / "events_queue.jsonl").find("session_consented"),
              std::string::npos);
}

}  // namespace
}  // namespace ondalume::test
