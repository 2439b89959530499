// The tray icon, its menu, autostart and the close behaviour, on a real X server with a tray.

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "app/core/format.hpp"
#include "app/host/host_service.hpp"
#include "app/ui/ui_text.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "tests/ui/app_support.hpp"

namespace ondalume::test {
namespace {

void with_tray(MainWindowOptions& options) {
    // Options modifier passed to AppFixture that turns on the tray and nothing else.
    options.tray = true;
}

QStringList menu_texts(QSystemTrayIcon* tray) {
    // Separators become "—", so a test can compare the whole menu, separators included, as one
    // list.
    QStringList texts;
    for (QAction* action : tray->contextMenu()->actions()) {
        texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
    }
    return texts;
}

// Matches on a prefix because some item texts end with the computer's ID. Returns the first
// non-separator action that matches, or nullptr.
QAction* menu_action(QSystemTrayIcon* tray, const QString& prefix) {
    for (QAction* action : tray->contextMenu()->actions()) {
        if (!action->isSeparator() && action->text().startsWith(prefix)) {
            return action;
        }
    }
    return nullptr;
}

TEST(Tray, closing_the_window_hides_it_and_the_host_keeps_accepting) {
    AppFixture app({}, with_tray);
    MainWindow& window = app.window();
    ASSERT_NE(window.tray(), nullptr);
    EXPECT_TRUE(window.tray()->icon()->isVisible());
    EXPECT_EQ(window.tray()->icon()->toolTip(),
              QStringLiteral("Ondalume — ID ") + qs(pretty_id(window.computer_id())));

    // Closing with a tray only hides the window; the app keeps running and has not shut down.
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.has_shut_down());
    window.show();
    window.close();
    // The second close shows no further notice, because the tray notice is given once per run.
    EXPECT_EQ(window.tray()->notices_shown(), 1);  // once per run

    // Still reachable: a technician asks and the owner's panel comes up.
    auto request = app.request_access();
    OwnerAccessWindow* panel = app.wait_for_panel();
    ASSERT_NE(panel, nullptr);
    panel->allow_button()->click();
    EXPECT_EQ(request.reply.get().value("type", ""), "hello_ok");
}

TEST(Tray, menu_opens_the_window_copies_the_bare_id_and_offers_no_autostart_from_source) {
    AppFixture app({}, with_tray);
    MainWindow& window = app.window();
    const QString pretty = qs(pretty_id(window.computer_id()));
    EXPECT_EQ(menu_texts(window.tray()->icon()),
              (QStringList{QStringLiteral("Abrir Ondalume"), QStringLiteral("Copiar ID ") + pretty,
                           QStringLiteral("Copiar diagnóstico"), QStringLiteral("—"),
                           QStringLiteral("Sair")}));

    menu_action(window.tray()->icon(), QStringLiteral("Copiar ID"))->trigger();
    // The clipboard receives the bare computer_id, not the pretty form shown in the menu text.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), qs(window.computer_id()));
    menu_action(window.tray()->icon(), QStringLiteral("Copiar diagnóstico"))->trigger();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("Ondalume ")));

    window.close();
    ASSERT_FALSE(window.isVisible());
    // Triggering this item shows the hidden window again and leaves it not minimized.
    menu_action(window.tray()->icon(), QStringLiteral("Abrir Ondalume"))->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
}

TEST(Tray, autostart_item_writes_and_removes_the_entry) {
    AppFixture app({}, [&](MainWindowOptions& options) {
        options.tray = true;
        options.offer_autostart = true;
        options.executable = "/opt/ondalume/bin/ondalume";
    });
    MainWindow& window = app.window();
    EXPECT_EQ(menu_texts(window.tray()->icon()),
              (QStringList{QStringLiteral("Abrir Ondalume"),
                           QStringLiteral("Copiar ID ") + qs(pretty_id(window.computer_id())),
                           QStringLiteral("Copiar diagnóstico"), QStringLiteral("—"),
                           QStringLiteral("Iniciar com o sistema"), QStringLiteral("—"),
                           QStringLiteral("Sair")}));
    QAction* item = window.tray()->autostart_action();
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isChecked());
    // Built separately, with the same executable and the fixture's autostart folder, so the test
    // can inspect what the menu item wrote.
    XdgAutostart entry("/opt/ondalume/bin/ondalume", app.home / "autostart");

    item->trigger();
    EXPECT_TRUE(item->isChecked());
    EXPECT_TRUE(entry.enabled());
    EXPECT_NE(read_file(entry.entry_path()).find("--minimized"), std::string::npos);
    item->trigger();
    EXPECT_FALSE(item->isChecked());
    // Unchecking removes the entry file entirely rather than leaving a disabled entry behind.
    EXPECT_FALSE(std::filesystem::exists(entry.entry_path()));
}

TEST(Tray, autostart_failure_puts_the_item_back_and_warns) {
    TempDir blocked;
    // A regular file sits where a folder is needed, so creating the autostart folder under it
    // fails.
    write_file(blocked / "arquivo", "não é uma pasta");
    AppFixture app({}, [&](MainWindowOptions& options) {
        options.tray = true;
        options.offer_autostart = true;
        options.autostart_folder = blocked / "arquivo" / "autostart";
    });
    QAction* item = app.window().tray()->autostart_action();
    ASSERT_NE(item, nullptr);
    item->trigger();
    // After the failure, the check mark is put back to its earlier unchecked state.
    EXPECT_FALSE(item->isChecked());
    QMessageBox* box = nullptr;
    // Polls until a QMessageBox is a top-level widget; box is assigned inside the predicate.
    ASSERT_TRUE(wait_until([&] { return (box = top_level_of_type<QMessageBox>()) != nullptr; }));
    EXPECT_TRUE(box->text().startsWith(
        QStringLiteral("Não foi possível alterar o início automático.\n\n")));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Ondalume"));
    box->close();
}

TEST(Tray, quit_from_the_menu_stops_everything_in_order) {
    AppFixture app({}, with_tray);
    // A connected controller session, which quitting must end.
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    app.window().close();  // hidden in the tray first
    ASSERT_FALSE(app.window().has_shut_down());

    menu_action(app.window().tray()->icon(), QStringLiteral("Sair"))->trigger();
    EXPECT_TRUE(app.window().has_shut_down());
    EXPECT_TRUE(app.window().owner_windows().empty());
    EXPECT_FALSE(app.window().tray()->icon()->isVisible());
    // The controller is told that its session ended, with "app_closed" as the reason.
    EXPECT_EQ(controller->next_message("session_ended").value("reason", ""), "app_closed");
}

}  // namespace
}  // namespace ondalume::test
