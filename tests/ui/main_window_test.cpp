// The window shell, the bands and the dashboard, with a real host service behind them.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include "app/core/format.hpp"
#include "app/host/host_service.hpp"
#include "app/ui/main_window.hpp"
#include "platform/platform.hpp"
#include "app/ui/main_window_options.hpp"
#include "app/ui/ui_bridge.hpp"
#include "app/ui/ui_text.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/tcp_stream.hpp"
#include "tests/ui/app_support.hpp"

namespace ondalume::test {
namespace {

// Checks that the dashboard agrees with both the window's identity and the host service. The ID
// and code labels hold pretty-printed forms of the raw values, the window's code is the host's
// code, and the stack opens on the dashboard.
TEST(MainWindowShell, dashboard_shows_this_computers_id_and_code_grouped) {
    AppFixture app;
    MainWindow& window = app.window();
    EXPECT_EQ(window.computer_id(), window.identity().device_id);
    // The label holds pretty_id of the raw ID, so comparing it with the raw string would fail
    // whenever the formatting groups the digits.
    EXPECT_EQ(window.dashboard()->id_value()->text(), qs(pretty_id(window.computer_id())));
    EXPECT_EQ(window.dashboard()->pin_value()->text(), qs(pretty_pin(window.current_pin())));
    // The window and the host must report the same code, or the dashboard would show one the host
    // does not accept.
    EXPECT_EQ(window.current_pin(), window.host().current_pin());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ondalume - Suporte Remoto"));
    EXPECT_EQ(window.stack()->currentWidget(), window.dashboard());
}

// Runs twice on the same display, once with options.tray set and once without. Only the notice
// text should differ; the desktop label matches detect_desktop_backend in both runs.
TEST(MainWindowShell, the_window_says_when_the_desktop_has_no_tray) {
    // This display has no tray: a window asked to live in one says in plain words, whole and
    // in a band that wraps, what closing it does instead; the status bar only names the desktop.
    const QString desktop = qs(detect_desktop_backend().label);
    {
        // The inner block destroys this fixture before the second one is built, so the two windows
        // never exist at once.
        AppFixture with_tray({}, [](MainWindowOptions& options) { options.tray = true; });
        MainWindow& window = with_tray.window();
        // isVisible further down is true only after the window itself is shown.
        window.show();
        QLabel* notice = window.desktop_notice();
        EXPECT_TRUE(notice->text().contains(
            QStringLiteral("Sem bandeja do sistema: fechar a janela encerra o Ondalume.")))
            << utf8(notice->text());
        EXPECT_TRUE(notice->isVisible());
        EXPECT_TRUE(notice->wordWrap());
        EXPECT_EQ(window.desktop_label()->text(), desktop);
    }
    // With the tray off, the notice must not mention the tray at all, which the search for the
    // word "bandeja" covers.
    AppFixture without({}, [](MainWindowOptions& options) { options.tray = false; });
    EXPECT_FALSE(without.window().desktop_notice()->text().contains(QStringLiteral("bandeja")));
    EXPECT_EQ(without.window().desktop_label()->text(), desktop);
}

// The first fixture's listener takes a port. The second, built as a client on that same port,
// cannot bind, and its badge must name that port number.
TEST(MainWindowShell, lan_badge_reports_the_listener_and_a_taken_port) {
    AppFixture first;
    // The badge changes only after the listener starts, so its text is polled rather than read at
    // once.
    ASSERT_TRUE(wait_until([&] {
        return first.window().lan_badge()->text() == QStringLiteral("● Pronto na rede local");
    }));
    // The badge's look is checked through objectName, which is what marks it online or offline.
    EXPECT_EQ(first.window().lan_badge()->objectName(), QStringLiteral("StatusOnline"));

    // Passing first.port() makes the second window try to bind an address that is already in use.
    AppFixture second({BuildRole::client, first.port()});
    const QString taken = QStringLiteral("● Porta %1 indisponível").arg(first.port());
    ASSERT_TRUE(wait_until([&] { return second.window().lan_badge()->text() == taken; }))
        << "the port that is taken, not the default one";
    EXPECT_EQ(second.window().lan_badge()->objectName(), QStringLiteral("StatusOffline"));
}

// Logs one failure, then copies the diagnostics. The first clipboard line carries the version and
// ends with the computer ID, and the last line ends with the logged failure, so the newest entries
// come last.
TEST(MainWindowShell, copy_diagnostics_puts_the_version_id_and_newest_log_lines_on_the_clipboard) {
    AppFixture app;
    log_failure("teste", "", "uma falha para o suporte");
    app.window().copy_diagnostics();
    // Splitting on newlines gives one entry per diagnostic line. At least two are needed so the
    // header and the last log line are distinct.
    const QStringList copied = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_GE(copied.size(), 2);
    EXPECT_TRUE(copied.front().startsWith(QStringLiteral("Ondalume 2.")));
    EXPECT_TRUE(copied.front().endsWith(qs(app.window().computer_id())))
        << copied.front().toStdString();
    // Only the tail is matched, because the line begins with whatever prefix the log puts before
    // the level word.
    EXPECT_TRUE(copied.back().endsWith(QStringLiteral(" falha teste uma falha para o suporte")))
        << copied.back().toStdString();
}

// Each copy button puts the raw value, without grouping, on the clipboard. It then switches to
// "Copiado" with the done property set to true, and within four seconds returns to its label with
// done set to false.
TEST(MainWindowShell, copy_buttons_copy_bare_digits_and_come_back) {
    AppFixture app;
    MainWindow& window = app.window();
    struct Case {
        QPushButton* button;
        std::string value;
        QString label;
    };
    for (const Case& c :
         {Case{window.dashboard()->copy_id_button(), window.computer_id(), "Copiar ID"},
          Case{window.dashboard()->copy_pin_button(), window.current_pin(), "Copiar código"}}) {
        c.button->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), qs(c.value));
        EXPECT_EQ(c.button->text(), QStringLiteral("Copiado"));
        // The done property is read back as a string, so both states are compared as the text
        // "true" and "false".
        EXPECT_EQ(c.button->property("done").toString(), QStringLiteral("true"));
        // The four-second limit bounds how long a button may stay in its copied state.
        EXPECT_TRUE(
            wait_until([&] { return c.button->text() == c.label; }, std::chrono::seconds(4)));
        EXPECT_EQ(c.button->property("done").toString(), QStringLiteral("false"));
    }
}

// Admitting a controller uses up the current code. The window must take up the host's new code,
// show it grouped, and the copy button must then copy the new bare digits.
TEST(MainWindowShell, accepted_code_is_replaced_on_the_dashboard_and_copied) {
    AppFixture app;
    const std::string first = app.window().current_pin();
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    // The replacement code arrives asynchronously, so the test waits until it differs from the
    // first one.
    ASSERT_TRUE(wait_until([&] { return app.window().current_pin() != first; }));
    EXPECT_EQ(app.window().current_pin(), app.window().host().current_pin());
    EXPECT_EQ(app.window().dashboard()->pin_value()->text(),
              qs(pretty_pin(app.window().current_pin())));
    app.window().dashboard()->copy_pin_button()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), qs(app.window().current_pin()));
}

// Sets the incoming count directly. Each count selects the wording (singular, plural or waiting)
// and decides whether the banner and its spacer are shown.
TEST(MainWindowShell, incoming_count_drives_banner_footer_and_spacing) {
    AppFixture app;
    MainWindow& window = app.window();
    struct Case {
        int count;
        QString text;
    };
    // The order 1, 2, 0 ends on zero, so the hiding path runs after the banner was shown.
    for (const Case& c : {Case{1, "1 técnico está no seu computador"},
                          Case{2, "2 técnicos estão no seu computador"},
                          Case{0, "Aguardando solicitação de acesso"}}) {
        window.set_incoming_count(c.count);
        EXPECT_EQ(window.dashboard()->incoming_label()->text(), c.text);
        // The footer repeats the same text after a dot and two spaces.
        EXPECT_EQ(window.activity_label()->text(), QStringLiteral("●  ") + c.text);
        EXPECT_EQ(window.dashboard()->incoming_banner()->isHidden(), c.count == 0);
        EXPECT_EQ(window.dashboard()->banner_spacer()->isHidden(), c.count == 0);
        // banner_gap belongs to the sessions banner, which stays hidden for every incoming count
        // in these cases.
        EXPECT_TRUE(
            window.dashboard()->banner_gap()->isHidden());  // the sessions banner is not shown
    }
}

// Drives the count through the real host. Admission raises it to one, and a disconnect message
// from the controller brings it back to zero.
TEST(MainWindowShell, live_access_shows_the_incoming_banner_until_it_ends) {
    AppFixture app;
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    ASSERT_TRUE(wait_until([&] { return app.window().incoming_count() == 1; }));
    EXPECT_FALSE(app.window().dashboard()->incoming_banner()->isHidden());
    controller->send(nlohmann::json{{"type", "disconnect"}});
    ASSERT_TRUE(wait_until([&] { return app.window().incoming_count() == 0; }));
    EXPECT_TRUE(app.window().dashboard()->incoming_banner()->isHidden());
}

// A client build has no sessions rail button, no connect card and no login page. Its stack
// therefore holds two pages, and show_remote has nowhere else to go.
TEST(MainWindowShell, client_build_offers_no_way_to_reach_other_computers) {
    AppFixture app({BuildRole::client});
    MainWindow& window = app.window();
    EXPECT_TRUE(window.rail_sessions_button()->isHidden());
    EXPECT_TRUE(window.dashboard()->connect_card()->isHidden());
    EXPECT_EQ(window.login_page(), nullptr);
    EXPECT_EQ(window.stack()->count(), 2);
    window.show_remote();  // no session open: the dashboard stays
    EXPECT_EQ(window.stack()->currentWidget(), window.dashboard());
    EXPECT_TRUE(window.rail_dashboard_button()->isChecked());
}

// A technician build that has not signed in is held on the login page. The rail and the status
// band are hidden, and neither show_dashboard nor show_remote leaves the login page.
TEST(MainWindowShell, technician_build_without_sign_in_keeps_to_the_login_page) {
    AppFixture app({BuildRole::technician});
    MainWindow& window = app.window();
    ASSERT_NE(window.login_page(), nullptr);
    EXPECT_EQ(window.stack()->count(), 3);
    EXPECT_EQ(window.stack()->currentWidget(), window.login_page());
    // sync_rail is called explicitly so the rail's visibility reflects the current page before it
    // is checked.
    window.sync_rail();
    EXPECT_TRUE(window.rail()->isHidden());
    EXPECT_TRUE(window.status_bar_band()->isHidden());
    EXPECT_FALSE(window.dashboard()->connect_card()->isHidden());

    window.show_dashboard();
    EXPECT_EQ(window.stack()->currentWidget(), window.login_page());
    window.show_remote();
    EXPECT_EQ(window.stack()->currentWidget(), window.login_page());
}

// Status text that arrives through the bridge becomes the update button's text. "Verificando…"
// disables the button and the idle text enables it again; both changes are polled because they
// arrive asynchronously.
TEST(MainWindowShell, update_status_text_sets_the_footer_button) {
    AppFixture app;
    QPushButton* button = app.window().updates()->update_button();
    app.window().bridge().emit_update_status("Verificando…");
    ASSERT_TRUE(wait_until([&] { return button->text() == QStringLiteral("Verificando…"); }));
    EXPECT_FALSE(button->isEnabled());
    app.window().bridge().emit_update_status("Verificar atualizações");
    ASSERT_TRUE(wait_until([&] { return button->isEnabled(); }));
    EXPECT_EQ(button->text(), QStringLiteral("Verificar atualizações"));
}

// Writes text that is not JSON as identity.json and builds the window directly. Construction must
// throw runtime_error with the given message and leave the file exactly as it was written.
TEST(MainWindowShell, corrupt_identity_fails_construction_and_keeps_the_file) {
    TempDir data;
    TempDir keys;
    const std::string broken = "{ not json";
    write_file(data / "identity.json", broken);
    MainWindowOptions options;
    options.data_dir = data.path();
    options.secrets = make_key_file_store(keys / "data.key");
    options.bind_address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so this window cannot clash with another
    // listener.
    options.tcp_port = 0;
    options.discovery = false;
    options.tray = false;
    try {
        MainWindow window(options);
        FAIL() << "the window was built over a corrupt identity";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "O arquivo da identidade local está corrompido");
    }
    // The corrupt file must survive the failed start, so it is read back and compared with what
    // was written.
    EXPECT_EQ(read_file(data / "identity.json"), broken);
}

// Closing the window sets has_shut_down, sends the admitted controller session_ended with reason
// app_closed, and empties owner_windows. A new TCP connection to the port then throws.
TEST(MainWindowShell, closing_without_tray_stops_the_host_and_tells_controllers) {
    AppFixture app;
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    app.window().close();
    EXPECT_TRUE(app.window().has_shut_down());
    auto ended = controller->next_message("session_ended");
    EXPECT_EQ(ended.value("reason", ""), "app_closed");
    EXPECT_TRUE(app.window().owner_windows().empty());
    // A failed connect within two seconds shows that the listener itself is gone, not only the
    // session.
    EXPECT_THROW(TcpStream::connect("127.0.0.1", app.port(), std::chrono::seconds(2)),
                 std::exception);
}

// Feeds environment lookups through a lambda. Valid numbers are taken as given, while unset, zero,
// out-of-range (70000 does not fit in uint16), non-numeric and empty values fall back to 45888 and
// 45889.
TEST(MainWindowOptionsFromEnvironment, takes_valid_ports_only) {
    struct Case {
        const char* tcp;
        const char* discovery;
        std::uint16_t expect_tcp;
        std::uint16_t expect_discovery;
    };
    for (const Case& c :
         {Case{nullptr, nullptr, 45888, 45889}, Case{"40001", "40002", 40001, 40002},
          Case{"0", "70000", 45888, 45889}, Case{"12ab", "", 45888, 45889}}) {
        auto options = main_window_options_from_environment(
            [&](const char* name) -> std::optional<std::string> {
                // The lookup answers by name: ONDALUME_TCP_PORT gets c.tcp, and any other name
                // gets c.discovery.
                const char* value =
                    std::string_view(name) == "ONDALUME_TCP_PORT" ? c.tcp : c.discovery;
                // A null entry means the variable is unset, so it is returned as nullopt rather
                // than as an empty string.
                if (value == nullptr) {
                    return std::nullopt;
                }
                return std::string(value);
            });
        EXPECT_EQ(options.tcp_port, c.expect_tcp);
        EXPECT_EQ(options.discovery_port, c.expect_discovery);
    }
}

}  // namespace
}  // namespace ondalume::test
