// The remote file browser: its texts and buttons from listings, and receiving several files
// picked in it from a real HostService on 127.0.0.1.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include "app/controller/widgets/remote_file_browser.hpp"
#include "app/controller/widgets/remote_session.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/ui/remote_widgets_support.hpp"

namespace ondalume::test {
namespace {

namespace fs = std::filesystem;

// Returns the first push button anywhere under parent whose text matches exactly, or null if there
// is none, so callers must check the result before clicking it.
QPushButton* button(QWidget& parent, const QString& text) {
    for (auto* b : parent.findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

// Matches the whole text of column 0 of top-level rows only and returns the first match, or null
// while the listing has not arrived yet.
QTreeWidgetItem* row(QTreeWidget& list, const QString& text) {
    const auto found = list.findItems(text, Qt::MatchExactly, 0);
    return found.isEmpty() ? nullptr : found.front();
}

// Drives the browser by hand, with no session: each request it makes is caught by the spy, and
// each reply is handed in through show_listing or show_error.
TEST(RemoteFileBrowser, draws_listings_and_keeps_its_places) {
    RemoteFileBrowser browser("mesa-recepcao", nullptr);
    QSignalSpy lists(&browser, &RemoteFileBrowser::listRequested);
    auto& list = *browser.findChild<QTreeWidget*>();
    auto& places = *browser.findChild<QComboBox*>();
    QPushButton* back = button(browser, "◀  Voltar");
    QPushButton* receive = button(browser, "Receber arquivo");
    ASSERT_TRUE(back && receive);
    EXPECT_EQ(browser.windowTitle(), "Arquivos de mesa-recepcao");

    // Asking for the empty path requests the computer's starting places; until a listing arrives,
    // the status reports loading.
    browser.load_path("");
    EXPECT_EQ(browser.status_text(), "Carregando…");
    DirListing start;
    start.places = {{"Documentos", "/home/ana/Documents"}, {"Pasta de ana", "/home/ana"}};
    browser.show_listing(start);
    // The combo box holds one leading entry that is not a place, followed by the two places of the
    // first listing, which gives three.
    EXPECT_EQ(places.count(), 3);
    EXPECT_EQ(places.itemText(0), "Pastas do computador remoto");
    EXPECT_EQ(browser.status_text(), "Escolha uma pasta do computador remoto na lista acima.");
    // The first listing has no parent, so there is nothing to go back to.
    EXPECT_FALSE(back->isEnabled());

    DirListing home;
    home.path = "/home/ana";
    home.parent = "/home";
    home.places = {{"Outra", "/outra"}};  // places come from the first listing only
    home.entries = {{"Docs", true, 0}, {"nota.txt", false, 1536}};
    browser.show_listing(home);
    // The count stays at three because places from later listings are ignored; index 2 is selected
    // because its place path equals the listing's path "/home/ana".
    EXPECT_EQ(places.count(), 3);
    EXPECT_EQ(places.currentIndex(), 2);
    ASSERT_EQ(list.topLevelItemCount(), 2);
    EXPECT_EQ(list.topLevelItem(0)->text(0), "📁  Docs");
    EXPECT_EQ(list.topLevelItem(0)->text(1), "");
    EXPECT_EQ(list.topLevelItem(1)->text(0), "📄  nota.txt");
    // The size column shows 1536 bytes divided by 1024, which is 1.5 KB; folder rows leave the
    // size empty.
    EXPECT_EQ(list.topLevelItem(1)->text(1), "1.5 KB");
    EXPECT_EQ(browser.status_text(),
              "2 item(ns). Dois cliques abrem a pasta ou recebem o arquivo.");
    EXPECT_TRUE(back->isEnabled());
    // With nothing selected, nothing can be received.
    EXPECT_FALSE(receive->isEnabled());

    list.topLevelItem(0)->setSelected(true);
    EXPECT_FALSE(receive->isEnabled()) << "a folder is not a file to receive";
    // setSelected does not clear the folder row, so both rows are selected now; selected_files
    // still skips the folder and joins the file's name to the current path.
    list.topLevelItem(1)->setSelected(true);
    EXPECT_TRUE(receive->isEnabled());
    EXPECT_EQ(browser.selected_files(), QStringList{"/home/ana/nota.txt"});

    // An error replaces only the status text: the path and the rows from the last good listing
    // stay in place.
    browser.show_error("Pasta não encontrada");
    EXPECT_EQ(browser.status_text(), "Pasta não encontrada");
    EXPECT_EQ(browser.current_path(), "/home/ana");
    EXPECT_EQ(list.topLevelItemCount(), 2);

    // The spy saw the starting request from load_path, then the parent path of the shown listing,
    // which the back button asks for.
    back->click();
    ASSERT_EQ(lists.count(), 2);
    EXPECT_EQ(lists[0][0].toString(), "");
    EXPECT_EQ(lists[1][0].toString(), "/home");
}

TEST(RemoteFileBrowser, receives_four_selected_files_one_after_another) {
    clear_settings();
    HostFixture host;
    TempDir technician;
    const fs::path folder = host.home / "Relatorios";
    fs::create_directories(folder);
    // The four files cover a small file, one larger than a single transfer chunk, an empty file
    // and a short text.
    const std::vector<std::pair<std::string, std::string>> files{
        {"a.txt", std::string(1000, 'a')},
        {"b.bin", std::string(600 * 1024, 'b')},  // several chunks
        {"c.txt", ""},
        {"d.txt", "quatro"},
    };
    for (const auto& [name, content] : files) {
        write_file(folder / name, content);
    }
    SessionLog log;
    SessionCallbacks callbacks;
    callbacks.event_callback = log.callback();
    auto session = open_session(host.port(), host.id(), host.pin(), technician, callbacks);
    ASSERT_TRUE(wait_until([&] { return session->state() == "connected"; }));

    session->receive_button()->click();  // the host offers its folders
    RemoteFileBrowser* browser = session->file_browser();
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(wait_until([&] { return browser->places_loaded(); }));
    auto& places = *browser->findChild<QComboBox*>();
    // Places store their path as item data; the index must be above 0 because entry 0 is the
    // leading entry that is not a place.
    const int home_place = places.findData(QString::fromStdString(host.home.path().string()));
    ASSERT_GT(home_place, 0);
    // Emitting activated stands in for the user picking that place, which makes the browser
    // request its listing from the host.
    emit places.activated(home_place);
    auto& list = *browser->findChild<QTreeWidget*>();
    ASSERT_TRUE(wait_until([&] { return row(list, "📁  Relatorios") != nullptr; }));

    QTreeWidgetItem* sub = row(list, "📁  Relatorios");
    // A double click on a folder row opens it, and the folder's four files then fill the list.
    emit list.itemDoubleClicked(sub, 0);
    ASSERT_TRUE(wait_until([&] { return list.topLevelItemCount() == 4; }));
    EXPECT_TRUE(browser->current_path().endsWith("Relatorios"));

    list.selectAll();
    button(*browser, "Receber arquivo")->click();
    // With four files, the status names the first three and counts the rest, here "e mais 1".
    EXPECT_EQ(browser->status_text(),
              "Recebendo a.txt, b.bin, c.txt e mais 1… o progresso aparece na janela da sessão.");

    const fs::path received = technician.path() / "Downloads" / "Ondalume Recebidos";
    // Eight steps are a start and a finish for each of the four files; the order checked below
    // proves each transfer finishes before the next one starts.
    ASSERT_TRUE(wait_until([&] { return log.file_steps().size() == 8; }));
    std::vector<std::string> one_after_another;
    for (int i = 0; i < 4; ++i) {
        one_after_another.push_back("to_technician/started");
        one_after_another.push_back("to_technician/finished");
    }
    EXPECT_EQ(log.file_steps(), one_after_another);
    for (const auto& [name, content] : files) {
        EXPECT_EQ(read_file(received / name), content) << name;
    }
    // The download folder holds exactly the four files and no other entries.
    EXPECT_EQ(std::distance(fs::directory_iterator(received), fs::directory_iterator()), 4);

    // Each file is announced in its own box; closing the browser forgets it.
    ASSERT_TRUE(wait_until([&] { return session->findChildren<QMessageBox*>().size() == 4; }));
    for (auto* box : session->findChildren<QMessageBox*>()) {
        EXPECT_EQ(box->windowTitle(), "Arquivo recebido");
        EXPECT_TRUE(
            box->text().startsWith("Salvo em:\n" + QString::fromStdString(received.string())));
    }
    // Closing the browser makes the session drop its pointer to it, so the next receive opens a
    // new browser.
    browser->close();
    ASSERT_TRUE(wait_until([&] { return session->file_browser() == nullptr; }));

    // A browser open when the computer ends the session closes with it.
    session->receive_button()->click();
    RemoteFileBrowser* reopened = session->file_browser();
    ASSERT_NE(reopened, nullptr);
    EXPECT_FALSE(reopened->isHidden());
    // The host ends the session itself; the open browser must close and the session's pointer must
    // become null.
    ASSERT_TRUE(host.host().disconnect_session(host.host().live_sessions().front()));
    ASSERT_TRUE(wait_until([&] { return session->state() == "disconnected"; }));
    EXPECT_TRUE(wait_until([&] { return session->file_browser() == nullptr; }));
}

}  // namespace
}  // namespace ondalume::test
