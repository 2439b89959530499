// Recent accesses: recent.json, the thumbnails of the computers' screens and the dashboard list,
// in a real technician window on temporary folders.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

#include "app/controller/widgets/remote_session.hpp"
#include "app/host/discovery.hpp"
#include "app/ui/recents.hpp"
#include "app/ui/recents_preview.hpp"
#include "protocol/diagnostic_log.hpp"
#include "security/atomic_file.hpp"
#include "tests/support/free_port.hpp"
#include "tests/ui/app_support.hpp"

namespace ondalume::test {
namespace {

namespace fs = std::filesystem;

// Directory entries come in no set order, so the names are sorted before they are compared with a
// fixed list; a missing folder makes directory_iterator throw.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- recent.json ----

struct LoadCase {
    const char* name;
    const char* content;
    std::vector<RecentEntry> expected;
};

// Anything that is not a JSON array reads as an empty list. Inside an array, each object needs an
// id that reduces to nine digits, so the dashed id is cleaned and kept, while the eight-digit and
// id-less entries are dropped. Bare numbers and strings are skipped, a numeric id is accepted, and
// an empty name becomes "Computador".
TEST(RecentsFile, reads_only_valid_entries_of_an_array) {
    const std::vector<LoadCase> cases = {
        {"object instead of array", R"({"id": "123456789", "name": "A"})", {}},
        {"invalid json", R"([{"id": "123456789",)", {}},
        {"not json at all", "\xff\xfe garbage", {}},
        {"dashed id, 8 digits dropped, non-object skipped",
         R"([{"id": "123-456-789", "name": "Caixa", "last_access": "14/03/2024 09:05"},
             {"id": "12345678", "name": "Curto"}, 42, "x",
             {"id": 987654321, "name": ""}, {"name": "Sem id"}])",
         {{"123456789", "Caixa", "14/03/2024 09:05"}, {"987654321", "Computador", ""}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "recent.json", c.content);
        EXPECT_EQ(load_recents(dir / "recent.json"), c.expected) << c.name;
    }
    // A fresh folder has no recent.json at all, which must read as an empty list and not as an
    // error.
    TempDir dir;
    EXPECT_TRUE(load_recents(dir / "recent.json").empty()) << "missing file";

    // Ten valid entries, numbered 100000001 to 100000010, are more than the list keeps.
    std::string many = "[";
    for (int i = 1; i <= 10; ++i) {
        many += (i > 1 ? "," : "") + std::string(R"({"id": ")") + std::to_string(100000000 + i) +
                R"(", "name": "PC"})";
    }
    write_file(dir / "recent.json", many + "]");
    const auto first = load_recents(dir / "recent.json");
    // Loading keeps the first RECENTS_KEPT entries in file order, so with eight kept the head is
    // 100000001 and the tail is 100000008.
    ASSERT_EQ(first.size(), RECENTS_KEPT);
    EXPECT_EQ(first.front().id, "100000001");
    EXPECT_EQ(first.back().id, "100000008");
}

TEST(RecentsFile, saves_eight_entries_indented_with_text_as_it_is) {
    TempDir dir;
    const fs::path file = dir / "data" / "recent.json";
    std::vector<RecentEntry> items;
    // Nine entries go in so that saving must drop the ninth. The accented name checks that
    // non-ASCII text is written as UTF-8 rather than escaped.
    for (int i = 0; i < 9; ++i) {
        items.push_back(
            {std::to_string(200000000 + i), "Recepção", "01/02/2025 10:0" + std::to_string(i)});
    }
    save_recents(file, items);
    const std::string text = read_file(file);
    // The prefix pins two-space indentation and the key order id, name, last_access.
    EXPECT_TRUE(
        text.starts_with("[\n  {\n    \"id\": \"200000000\",\n    \"name\": \"Recepção\",\n"
                         "    \"last_access\": \"01/02/2025 10:00\"\n  },"))
        << text;
    const auto back = load_recents(file);
    EXPECT_EQ(back, std::vector<RecentEntry>(items.begin(), items.begin() + 8));
    // Only the file itself, private, in a private folder: no temporary is left behind.
    EXPECT_EQ(names_in(dir / "data"), std::vector<std::string>{"recent.json"});
    // fs::perms::mask keeps only the permission bits, so these compare exactly with the private
    // constants.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, PRIVATE_FILE_PERMS);
    EXPECT_EQ(fs::status(dir / "data").permissions() & fs::perms::mask, PRIVATE_FOLDER_PERMS);
}

// Each access puts its computer first, so after eight distinct accesses the newest sits at the
// head and the first at the tail.
TEST(RecentsFile, an_access_moves_the_computer_to_the_head_once) {
    std::vector<RecentEntry> items;
    for (int i = 1; i <= 8; ++i) {
        items = with_access(items, std::to_string(100000000 + i), "PC " + std::to_string(i),
                            "t" + std::to_string(i));
    }
    ASSERT_EQ(items.size(), 8U);
    EXPECT_EQ(items.front().id, "100000008");
    EXPECT_EQ(items.back().id, "100000001");

    // The spaced id is reduced to nine digits so it matches the listed entry, and the empty name
    // falls back to "Computador". The old entry is removed, not duplicated.
    items = with_access(items, "100 000 003", "", "again");  // a listed computer once more
    ASSERT_EQ(items.size(), 8U);
    EXPECT_EQ(items.front(), (RecentEntry{"100000003", "Computador", "again"}));
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [](const RecentEntry& e) { return e.id == "100000003"; }),
              1);

    // With eight already listed, a new computer pushes out the tail. The tail is now 100000002,
    // because 100000003 moved to the head.
    items = with_access(items, "100000009", "Novo", "t9");  // a ninth computer
    ASSERT_EQ(items.size(), 8U);
    EXPECT_EQ(items.front().id, "100000009");
    EXPECT_EQ(items.back().id, "100000002") << "the oldest left the list";
}

TEST(RecentsFile, access_time_is_day_month_year_hour_minute) {
    // std::tm counts months from zero and years from 1900, so these fields mean 4 March 2024 at
    // 09:05 local time.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 9;
    local.tm_min = 5;
    // A tm_isdst of -1 lets mktime work out daylight saving itself, so the round trip back to the
    // local clock gives 09:05 again.
    local.tm_isdst = -1;
    EXPECT_EQ(format_access_time(std::mktime(&local)), "04/03/2024 09:05");
}

// ---- thumbnails ----

struct Rgb {
    int r, g, b;
};

// Splitting a pixel into three channels lets each check allow its own margin for JPEG and blur
// drift.
Rgb at(const QImage& image, int x, int y) {
    const QRgb pixel = image.pixel(x, y);
    return {qRed(pixel), qGreen(pixel), qBlue(pixel)};
}

TEST(RecentThumbnails, are_cut_to_16_9_around_the_centre_reduced_blurred_and_darkened) {
    struct Case {
        int width, height;
        QRect band;  // the part that must end up in the thumbnail
    };
    // Each band is the largest 16:9 rectangle centred in the screen. 1920×1200 keeps 1920×1080
    // from y = (1200−1080)/2 = 60, and 2560×1080 keeps a width of 1920 from x = 320. 90×4000 keeps
    // 90×50 (90·9/16 rounded down) from y = 1975.
    const std::vector<Case> cases = {
        {1920, 1200, QRect(0, 60, 1920, 1080)},
        {2560, 1080, QRect(320, 0, 1920, 1080)},
        {1280, 720, QRect(0, 0, 1280, 720)},
        {90, 4000, QRect(0, 1975, 90, 50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Green outside the band, blue inside with a red strip along its left sixteenth.
        QImage screen(c.width, c.height, QImage::Format_RGB32);
        for (int y = 0; y < c.height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(screen.scanLine(y));
            for (int x = 0; x < c.width; ++x) {
                row[x] = !c.band.contains(x, y)                 ? qRgb(0, 255, 0)
                         : x < c.band.x() + c.band.width() / 16 ? qRgb(255, 0, 0)
                                                                : qRgb(0, 0, 255);
            }
        }
        TempDir dir;
        // The view borrows the QImage's bits and passes its bytesPerLine as the row stride.
        const ImageView view{screen.constBits(), screen.width(), screen.height(),
                             static_cast<int>(screen.bytesPerLine())};
        // The dashed id names the file by its digits alone, and the save creates the missing
        // folder.
        const auto written = save_recent_preview(dir / "recent-previews", "123-456-789", view);
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, dir / "recent-previews" / "123456789.jpg");
        EXPECT_EQ(names_in(dir / "recent-previews"), std::vector<std::string>{"123456789.jpg"});
        EXPECT_EQ(fs::status(*written).permissions() & fs::perms::mask, PRIVATE_FILE_PERMS);
        EXPECT_EQ(fs::status(dir / "recent-previews").permissions() & fs::perms::mask,
                  PRIVATE_FOLDER_PERMS);
        const std::string bytes = read_file(*written);
        EXPECT_NE(bytes.find("\xff\xc2"), std::string::npos) << "progressive JPEG";

        QImage thumbnail;
        ASSERT_TRUE(thumbnail.load(QString::fromStdString(written->string())));
        // Every screen shape ends up as a 480×270 thumbnail.
        ASSERT_EQ(thumbnail.size(), QSize(480, 270));
        // The top, middle and bottom rows are sampled, so a band placed off-centre would show
        // green in at least one of them.
        for (int y : {0, 135, 269}) {
            // The red strip covers a sixteenth of the band, about 30 of the 480 thumbnail columns,
            // so column 2 lies well inside it despite the blur.
            const Rgb left = at(thumbnail, 2, y);
            EXPECT_GT(left.r, 120) << "row " << y;
            EXPECT_LT(left.g, 40) << "row " << y;
            // Columns 120, 240 and 477 lie far enough past the strip that the blurred red stays
            // under 40.
            for (int x : {120, 240, 477}) {
                const Rgb inside = at(thumbnail, x, y);
                EXPECT_LT(inside.g, 40) << x << "," << y << ": nothing outside the band";
                EXPECT_LT(inside.r, 40) << x << "," << y;
                // Darkened to about 0.68 of full blue.
                EXPECT_NEAR(inside.b, 173, 18) << x << "," << y;
            }
        }
    }
}

// An id must reduce to exactly nine digits. Eight and ten digits are refused, while letters and
// spaces around nine digits are stripped.
TEST(RecentThumbnails, need_a_nine_digit_id_and_a_picture) {
    TempDir dir;
    EXPECT_EQ(recent_preview_path(dir.path(), "12345678"), std::nullopt);
    EXPECT_EQ(recent_preview_path(dir.path(), "1234567890"), std::nullopt);
    EXPECT_EQ(recent_preview_path(dir.path(), "ab123 456 789"), dir.path() / "123456789.jpg");
    QImage screen(64, 36, QImage::Format_RGB32);
    screen.fill(Qt::white);
    const ImageView view{screen.constBits(), 64, 36, static_cast<int>(screen.bytesPerLine())};
    EXPECT_EQ(save_recent_preview(dir.path(), "12345678", view), std::nullopt);
    // An empty ImageView is refused just as a bad id is. Neither failure may leave a file behind,
    // which the final emptiness check confirms.
    EXPECT_EQ(save_recent_preview(dir.path(), "123456789", ImageView{}), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RecentThumbnails, pruning_keeps_listed_ids_and_other_files) {
    TempDir dir;
    for (const char* name : {"111111111.jpg", "222222222.jpg", "notes.txt", "333333333.tmp"}) {
        write_file(dir / name, "x");
    }
    // Only nine-digit .jpg names are candidates for removal. Those whose id is not in the list are
    // deleted, and the listed id is matched even though it is given with spaces. Files with any
    // other name are left alone.
    prune_recent_previews(dir.path(), {"111 111 111"});
    EXPECT_TRUE(fs::exists(dir / "111111111.jpg"));
    EXPECT_FALSE(fs::exists(dir / "222222222.jpg"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir / "333333333.tmp"));
    // Pruning a folder that does not exist must return quietly, without throwing.
    prune_recent_previews(dir / "missing", {});  // no folder: nothing happens
}

TEST(RecentPreviewWidget, shows_the_thumbnail_in_a_rounded_square_or_the_placeholder) {
    TempDir dir;
    QImage screen(1600, 900, QImage::Format_RGB32);
    screen.fill(Qt::white);
    const ImageView view{screen.constBits(), 1600, 900, static_cast<int>(screen.bytesPerLine())};
    // A 1600×900 white screen is already 16:9, so the thumbnail is plain darkened white, with red
    // near 173.
    ASSERT_TRUE(save_recent_preview(dir.path(), "123456789", view));

    // A missing thumbnail and a file that does not decode both give the placeholder glyph instead
    // of a picture.
    RecentPreview missing(dir.path(), "987654321");
    EXPECT_EQ(missing.text(), QStringLiteral("▣"));
    EXPECT_FALSE(missing.has_picture());
    write_file(dir / "555555555.jpg", "not a jpeg");
    RecentPreview broken(dir.path(), "555555555");
    EXPECT_EQ(broken.text(), QStringLiteral("▣"));

    RecentPreview preview(dir.path(), "123456789");
    EXPECT_EQ(preview.objectName(), QStringLiteral("RecentIcon"));
    EXPECT_EQ(preview.size(), QSize(38, 38));
    EXPECT_TRUE(preview.has_picture());
    EXPECT_TRUE(preview.text().isEmpty());
    preview.show();
    // Waiting after show() lets the widget set its pixmap before the test reads it.
    ASSERT_TRUE(wait_until([&] { return !preview.pixmap().isNull(); }));
    const QImage shown = preview.pixmap().toImage();
    const qreal ratio = preview.pixmap().devicePixelRatio();
    // The pixmap follows the screen's device pixel ratio, so each side is 38 logical pixels times
    // that ratio.
    EXPECT_EQ(shown.size(), QSize(38, 38) * ratio);
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0) << "the corner is cut round";
    const QRgb centre = shown.pixel(shown.width() / 2, shown.height() / 2);
    EXPECT_EQ(qAlpha(centre), 255);
    EXPECT_NEAR(qRed(centre), 173, 12) << "the darkened white thumbnail";
}

// ---- the dashboard list ----

std::vector<QFrame*> recent_rows(MainWindow& window) {
    std::vector<QFrame*> rows;
    // findChildren searches the whole dashboard tree. Hidden frames are left out so that the count
    // matches what is on screen.
    for (auto* frame : window.dashboard()->findChildren<QFrame*>()) {
        if (frame->objectName().startsWith(QStringLiteral("RecentRow")) && !frame->isHidden()) {
            rows.push_back(frame);
        }
    }
    return rows;
}

// The rows once `count` of them are shown: rows added to a visible list show on the next turn of
// the event loop, replaced ones are hidden at once.
std::vector<QFrame*> rows_once_shown(MainWindow& window, std::size_t count) {
    // A timeout is not fatal here, because the caller checks the size of the result.
    wait_until([&] { return recent_rows(window).size() == count; });
    return recent_rows(window);
}

QLabel* empty_state(MainWindow& window) {
    // Only a visible label counts, so a null result means the empty state is not on screen.
    for (auto* label : window.dashboard()->findChildren<QLabel*>()) {
        if (label->objectName() == QStringLiteral("EmptyState") && !label->isHidden()) {
            return label;
        }
    }
    return nullptr;
}

// Returns the first button anywhere under root whose text matches exactly, or null if there is
// none.
QPushButton* child_button(QWidget* root, const QString& text) {
    for (auto* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// 320×180 is already 16:9, so the saved thumbnail needs no cropping.
QImage white_screen() {
    QImage screen(320, 180, QImage::Format_RGB32);
    screen.fill(Qt::white);
    return screen;
}

TEST(RecentsList, a_damaged_file_shows_the_empty_state_and_stray_thumbnails_go_at_start) {
    TempDir data;
    // An object instead of an array reads as no entries at all.
    write_file(data / "recent.json", R"({"id": "123456789"})");
    fs::create_directories(data / "recent-previews");
    // At start-up, a thumbnail for an id that is not listed is deleted, while a file not named
    // like a thumbnail stays.
    write_file(data / "recent-previews" / "123456789.jpg", "x");
    write_file(data / "recent-previews" / "readme.txt", "x");
    AppFixture app(technician(),
                   [&](MainWindowOptions& options) { options.data_dir = data.path(); });
    MainWindow& window = app.window();
    EXPECT_TRUE(window.dashboard()->recents().empty());
    ASSERT_NE(empty_state(window), nullptr);
    EXPECT_EQ(empty_state(window)->text(),
              QStringLiteral("Os computadores que você acessar vão aparecer aqui."));
    EXPECT_TRUE(recent_rows(window).empty());
    // With nothing listed, the clear button is disabled.
    EXPECT_FALSE(child_button(window.dashboard(), QStringLiteral("Limpar histórico"))->isEnabled());
    EXPECT_FALSE(fs::exists(data / "recent-previews" / "123456789.jpg"));
    EXPECT_TRUE(fs::exists(data / "recent-previews" / "readme.txt"));
}

// A history that cannot be read or written costs the list, never the window, and says why in
// the diagnostic log.
TEST(RecentsList, an_unreadable_or_unwritable_history_leaves_a_log_line) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* line;
    };
    // A truncated file fails when it is read at start-up. A folder in the file's place fails only
    // when an access is remembered and the list is saved.
    const Case cases[] = {
        {"cut short", [](const fs::path& file) { write_file(file, R"([{"id": "1234)"); },
         "aviso recents histórico ilegível: "},
        {"a folder in its place", [](const fs::path& file) { fs::create_directories(file); },
         "aviso recents histórico não salvo: "},
    };
    // Counts the log lines that contain the given text.
    auto logged = [](const char* text) {
        const auto lines = recent_log_lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is counted before each case, so lines left by earlier cases or tests cannot
        // satisfy the check.
        const auto before = logged(c.line);
        TempDir data;
        c.damage(data / "recent.json");
        AppFixture app(technician(),
                       [&](MainWindowOptions& options) { options.data_dir = data.path(); });
        DashboardPage& page = *app.window().dashboard();
        // Remembering an access also saves the file, which is what triggers the write failure in
        // the second case.
        page.remember_access("123456789", QStringLiteral("caixa"));
        ASSERT_EQ(page.recents().size(), 1U) << "the list in memory goes on";
        EXPECT_GT(logged(c.line), before) << c.line;
    }
}

TEST(RecentsList, keeps_eight_shows_six_and_drops_the_oldest_thumbnail) {
    AppFixture app(technician());
    MainWindow& window = app.window();
    // Nine computers get a thumbnail each, one more than the eight kept.
    for (int i = 1; i <= 9; ++i) {
        const std::string id = std::to_string(100000000 + i);
        window.dashboard()->remember_access(id, QStringLiteral("PC %1").arg(i));
        window.dashboard()->update_recent_preview(id, white_screen());
    }
    const fs::path previews = window.dashboard()->recent_previews_folder();
    ASSERT_EQ(window.dashboard()->recents().size(), 8U);
    EXPECT_EQ(window.dashboard()->recents().front().id, "100000009");
    // The ninth access pushed 100000001 out of the list, and its thumbnail went with it.
    EXPECT_FALSE(fs::exists(previews / "100000001.jpg")) << "the ninth access dropped it";
    EXPECT_TRUE(fs::exists(previews / "100000002.jpg"));
    EXPECT_EQ(load_recents(app.data / "recent.json"), window.dashboard()->recents());

    // Of the eight kept, only RECENTS_SHOWN rows are displayed. The first, middle and last rows
    // carry different object names.
    const auto rows = recent_rows(window);
    ASSERT_EQ(rows.size(), RECENTS_SHOWN);
    EXPECT_EQ(rows.front()->objectName(), QStringLiteral("RecentRowFirst"));
    EXPECT_EQ(rows[1]->objectName(), QStringLiteral("RecentRow"));
    EXPECT_EQ(rows.back()->objectName(), QStringLiteral("RecentRowLast"));
    EXPECT_EQ(rows.front()->findChild<QLabel*>(QStringLiteral("RecentName"))->text(),
              QStringLiteral("PC 9"));
    // The id is shown in groups of three, so 100000009 reads "100 000 009".
    EXPECT_EQ(rows.front()->findChild<QLabel*>(QStringLiteral("RecentMeta"))->text(),
              QStringLiteral("100 000 009"));
    EXPECT_EQ(rows.front()->findChild<QLabel*>(QStringLiteral("RecentWhen"))->text(),
              QString::fromStdString(window.dashboard()->recents().front().last_access));
    auto* preview = rows.front()->findChild<RecentPreview*>();
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->has_picture());
    EXPECT_EQ(empty_state(window), nullptr);

    // Accessing a listed computer again moves it up without a duplicate.
    window.dashboard()->remember_access("100000005", QStringLiteral("PC 5"));
    // Accessing a listed computer again keeps the count at eight and puts that computer first,
    // both in the list and in the rows.
    EXPECT_EQ(window.dashboard()->recents().size(), 8U);
    EXPECT_EQ(window.dashboard()->recents().front().id, "100000005");
    EXPECT_EQ(recent_rows(window).front()->findChild<QLabel*>(QStringLiteral("RecentName"))->text(),
              QStringLiteral("PC 5"));
}

TEST(RecentsList, use_this_id_fills_the_connect_form) {
    AppFixture app(technician());
    MainWindow& window = app.window();
    // The dashboard is made current so that its list is visible. Rows then appear only on a later
    // event-loop turn, which is why rows_once_shown waits for them.
    window.stack()->setCurrentWidget(window.dashboard());
    window.dashboard()->remember_access("123456789", QStringLiteral("Caixa 2"));
    // A code already typed for another machine must be cleared when an id is taken from the list.
    connect_field(window, "6 dígitos")->setText(QStringLiteral("999999"));
    const auto rows = rows_once_shown(window, 1);
    ASSERT_EQ(rows.size(), 1U);
    // A lone row gets its own object name, neither First nor Last.
    EXPECT_EQ(rows.front()->objectName(), QStringLiteral("RecentRowOnly"));
    QPushButton* use = child_button(rows.front(), QStringLiteral("Usar este ID"));
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->objectName(), QStringLiteral("RecentAction"));
    use->click();
    // The id is written in grouped form and the code field is emptied. Focus moves to the code
    // field, ready for the new machine's code.
    EXPECT_EQ(connect_field(window, "000 000 000")->text(), QStringLiteral("123 456 789"));
    EXPECT_TRUE(connect_field(window, "6 dígitos")->text().isEmpty());
    EXPECT_EQ(window.focusWidget(), connect_field(window, "6 dígitos"));
    EXPECT_EQ(
        window.dashboard()->connect_card()->findChild<QLabel*>(QStringLiteral("Hint"))->text(),
        QStringLiteral("Peça o código temporário atual dessa máquina."));
}

TEST(RecentsList, clearing_asks_first_and_then_removes_list_and_thumbnails) {
    AppFixture app(technician());
    MainWindow& window = app.window();
    for (const char* id : {"111111111", "222222222"}) {
        window.dashboard()->remember_access(id, QStringLiteral("PC"));
        window.dashboard()->update_recent_preview(id, white_screen());
    }
    // A file not named like a thumbnail checks that clearing removes only thumbnails.
    write_file(window.dashboard()->recent_previews_folder() / "notes.txt", "x");
    QPushButton* clear = child_button(window.dashboard(), QStringLiteral("Limpar histórico"));
    ASSERT_TRUE(clear->isEnabled());

    clear->click();
    QMessageBox* box = wait_for_message_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Limpar histórico"));
    EXPECT_EQ(box->text(), QStringLiteral("Deseja remover a lista de últimos acessos?"));
    // Answering No leaves the list, rows and thumbnails unchanged. The wait makes sure the box has
    // closed before the next click opens a new one.
    box->button(QMessageBox::No)->click();
    ASSERT_TRUE(wait_until([] { return top_level_of_type<QMessageBox>() == nullptr; }));
    EXPECT_EQ(window.dashboard()->recents().size(), 2U);
    EXPECT_EQ(recent_rows(window).size(), 2U);
    EXPECT_TRUE(fs::exists(window.dashboard()->recent_previews_folder() / "111111111.jpg"));

    clear->click();
    box = wait_for_message_box();
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Yes)->click();
    // After Yes, the test waits for the list to empty before it checks the rows, the file and the
    // folder.
    ASSERT_TRUE(wait_until([&] { return window.dashboard()->recents().empty(); }));
    EXPECT_TRUE(recent_rows(window).empty());
    EXPECT_NE(empty_state(window), nullptr);
    EXPECT_FALSE(clear->isEnabled());
    EXPECT_TRUE(load_recents(app.data / "recent.json").empty());
    // The cleared file is written as a bare "[]" with no indentation.
    EXPECT_EQ(read_file(app.data / "recent.json"), "[]");
    EXPECT_FALSE(fs::exists(window.dashboard()->recent_previews_folder() / "111111111.jpg"));
    EXPECT_FALSE(fs::exists(window.dashboard()->recent_previews_folder() / "222222222.jpg"));
    EXPECT_TRUE(fs::exists(window.dashboard()->recent_previews_folder() / "notes.txt"));

    clear->click();  // nothing to clear: no question
    // pump_events gives any dialog a chance to open before the check that none did.
    pump_events();
    EXPECT_EQ(top_level_of_type<QMessageBox>(), nullptr);
}

// The centre of a thumbnail file, or black when it cannot be read.
QRgb thumbnail_centre(const fs::path& file) {
    // A black fallback means an unreadable file fails the later check for red near 173 instead of
    // crashing.
    QImage image;
    if (!image.load(QString::fromStdString(file.string()))) {
        return qRgb(0, 0, 0);
    }
    return image.pixel(image.width() / 2, image.height() / 2);
}

TEST(RecentsList, a_session_that_reaches_its_host_is_remembered_with_its_first_and_last_picture) {
    // A real host announced on 127.0.0.1 and a window that hears it (a client build needs no
    // sign-in to use the connect form's machinery).
    HostFixture host;
    // The window's discovery listens on a free UDP port on loopback, and the announcer below
    // broadcasts to that same port.
    const std::uint16_t discovery_port = free_port(SOCK_DGRAM);
    AppFixture app({BuildRole::client}, [&](MainWindowOptions& options) {
        options.discovery = true;
        options.discovery_bind_address = "127.0.0.1";
        options.broadcast_address = "127.0.0.1";
        options.discovery_port = discovery_port;
    });
    MainWindow& window = app.window();
    ASSERT_TRUE(wait_until([&] { return window.discovery()->listening(); }));
    DiscoveryOptions announce;
    announce.announce = true;
    // The announcer takes a separate free port of its own to listen on.
    announce.listen_port = free_port(SOCK_DGRAM);
    announce.bind_address = "127.0.0.1";
    announce.broadcast_address = "127.0.0.1";
    announce.broadcast_port = discovery_port;
    announce.local_ip = "127.0.0.1";
    announce.session_port = host.port();
    announce.display_name = [] { return std::string("mesa-recepcao"); };
    // A short announce interval lets the window find the peer quickly.
    announce.announce_interval_seconds = 0.3;
    DiscoveryService announcer(host.id(), announce);
    announcer.start();
    ASSERT_TRUE(wait_until([&] { return window.discovery()->find_peer(host.id()).has_value(); }));

    // The host's id and pin are typed into the form, and then Connect starts a session.
    connect_field(window, "000 000 000")->setText(QString::fromStdString(host.id()));
    connect_field(window, "6 dígitos")->setText(QString::fromStdString(host.pin()));
    window.dashboard()->connect_button()->click();
    ASSERT_TRUE(wait_until([&] { return window.sessions_page()->sessions().size() == 1; }));
    RemoteSession* session = window.sessions_page()->sessions().front();

    // Remembered once connected, and the first picture (the dark desktop) is its thumbnail.
    const fs::path thumbnail = window.dashboard()->recent_previews_folder() / (host.id() + ".jpg");
    // Both the list entry and the thumbnail file must appear, so the wait checks for both, with a
    // twenty-second limit.
    ASSERT_TRUE(
        wait_until([&] { return !window.dashboard()->recents().empty() && fs::exists(thumbnail); },
                   std::chrono::seconds(20)));
    EXPECT_EQ(window.dashboard()->recents().front().id, host.id());
    // The name in the list comes from the display name the host announced.
    EXPECT_EQ(window.dashboard()->recents().front().name, "mesa-recepcao");
    EXPECT_EQ(load_recents(app.data / "recent.json"), window.dashboard()->recents());
    // The first picture of the dark desktop gives a thumbnail whose red stays under 60.
    EXPECT_LT(qRed(thumbnail_centre(thumbnail)), 60);

    // The screen turns white; closing the session keeps its last picture.
    host.desktop->fill({0, 0, 640, 400}, {255, 255, 255});
    ASSERT_TRUE(wait_until(
        [&] {
            // Waiting until the session itself holds a white frame ensures that the picture kept
            // at disconnect is the white one.
            const QImage last = session->last_image();
            return !last.isNull() && qRed(last.pixel(last.width() / 2, last.height() / 2)) > 240;
        },
        std::chrono::seconds(20)));
    session->disconnect();
    ASSERT_TRUE(wait_until([&] { return window.sessions_page()->sessions().empty(); }));
    // White darkened to about 0.68 gives red near 173. This shows that the thumbnail was rewritten
    // from the session's last picture.
    EXPECT_NEAR(qRed(thumbnail_centre(thumbnail)), 173, 12);
    announcer.stop();
}

}  // namespace
}  // namespace ondalume::test
