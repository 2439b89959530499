// The remote screen widget without a session: picture placement in the three view modes, the
// translation of widget positions to remote pixels, key names, clicks beside the picture and
// file drops.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QShortcut>
#include <QWheelEvent>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "app/controller/widgets/remote_screen.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {
namespace {

// One row per view mode: what place_picture gets, the size and origin it must return, and a widget
// click with the remote pixel it must become, or nullopt when the click falls outside the drawn
// picture.
struct PlacementCase {
    const char* name;
    const char* mode;
    QSize area;    // widget ("fit", "stretch") or viewport ("real")
    QSize pixels;  // the picture
    // The display's device pixel ratio. Fit and stretch ignore it, while real divides the
    // picture's pixels by it, so 1920x1080 at 2.0 is shown at 960x540.
    qreal ratio;
    // Clicks are scaled to this size, not to the picture's pixels, so a picture smaller than the
    // host's screen still reaches every remote pixel.
    QSize remote;  // the host's source size
    QSize shown;
    QPoint origin;
    QPointF click;
    std::optional<QPoint> remote_click;
};

// Worked case: fit puts 1920x1080 into 1000x700 at a scale of 1000/1920, so the height is 562
// (562.5 cut down), centred at (700-562)/2=69. Translation cuts the fraction down, so in the
// twofold case (1639,1109) gives (1279/1280*640, 719/720*360), which is (639,359), and x=1640 =
// 360+1280 is already outside. Stretch maps y 699 to 699/700*1080, which is 1078. Real centres
// 800x600 in 1000x700 at (100,50), and a picture larger than the viewport sits at (0,0).
const PlacementCase PLACEMENTS[] = {
    {"fit keeps the aspect ratio",
     "fit",
     {1000, 700},
     {1920, 1080},
     1.0,
     {1920, 1080},
     {1000, 562},
     {0, 69},
     {500, 350},
     QPoint(960, 540)},
    {"fit leaves empty bands",
     "fit",
     {1000, 700},
     {1920, 1080},
     1.0,
     {1920, 1080},
     {1000, 562},
     {0, 69},
     {500, 30},
     std::nullopt},
    {"fit on a ratio-2 display",
     "fit",
     {1000, 700},
     {1920, 1080},
     2.0,
     {1920, 1080},
     {1000, 562},
     {0, 69},
     {250, 69},
     QPoint(480, 0)},
    {"fit uses the host's source size",
     "fit",
     {1000, 700},
     {1920, 1080},
     1.0,
     {2560, 1440},
     {1000, 562},
     {0, 69},
     {500, 350},
     QPoint(1280, 720)},
    {"fit grows at most twofold",
     "fit",
     {2000, 1500},
     {640, 360},
     1.0,
     {640, 360},
     {1280, 720},
     {360, 390},
     {1639, 1109},
     QPoint(639, 359)},
    {"right edge is outside",
     "fit",
     {2000, 1500},
     {640, 360},
     1.0,
     {640, 360},
     {1280, 720},
     {360, 390},
     {1640, 390},
     std::nullopt},
    {"stretch grows at most twofold",
     "stretch",
     {2000, 1500},
     {640, 360},
     1.0,
     {640, 360},
     {1280, 720},
     {360, 390},
     {360, 390},
     QPoint(0, 0)},
    {"stretch fills the widget",
     "stretch",
     {1000, 700},
     {1920, 1080},
     1.0,
     {1920, 1080},
     {1000, 700},
     {0, 0},
     {0, 699},
     QPoint(0, 1078)},
    {"real on a ratio-2 display",
     "real",
     {800, 400},
     {1920, 1080},
     2.0,
     {1920, 1080},
     {960, 540},
     {0, 0},
     {480, 270},
     QPoint(960, 540)},
    {"real centres a small picture",
     "real",
     {1000, 700},
     {800, 600},
     1.0,
     {800, 600},
     {800, 600},
     {100, 50},
     {99, 50},
     std::nullopt},
    {"real maps its top-left corner",
     "real",
     {1000, 700},
     {800, 600},
     1.0,
     {800, 600},
     {800, 600},
     {100, 50},
     {100, 50},
     QPoint(0, 0)},
};

// For each case, first checks the placement, then the translation, using a fresh screen fed only
// with that placement.
TEST(RemoteScreen, places_pictures_and_translates_clicks_in_each_view_mode) {
    for (const auto& c : PLACEMENTS) {
        SCOPED_TRACE(c.name);
        const PicturePlacement placement =
            place_picture(QString::fromLatin1(c.mode), c.area, c.pixels, c.ratio);
        EXPECT_EQ(placement.shown, c.shown);
        EXPECT_EQ(placement.origin, c.origin);

        RemoteScreen screen;
        // A screen that has no remote size and no drawn rectangle yet translates nothing, whatever
        // the click.
        EXPECT_FALSE(screen._translate(c.click)) << "no picture yet";
        screen.set_remote_size(c.remote.width(), c.remote.height());
        // Translation depends only on the remote size and this rectangle; no pixmap is set.
        screen.set_draw_rect(QRect(placement.origin, placement.shown));
        EXPECT_EQ(screen._translate(c.click), c.remote_click);
        if (c.remote_click) {
            // The pointer drawn at that remote position lands within one remote pixel.
            const auto back = screen._to_widget(c.remote_click->x(), c.remote_click->y());
            ASSERT_TRUE(back);
            // Because translation cuts the fraction down, mapping back may land up to one remote
            // pixel away in widget units: 1000/1920, about 0.52, in the first fit case. The 1e-9
            // absorbs rounding at exact ratios.
            EXPECT_NEAR(back->x(), c.click.x(), c.shown.width() / double(c.remote.width()) + 1e-9);
            EXPECT_NEAR(back->y(), c.click.y(),
                        c.shown.height() / double(c.remote.height()) + 1e-9);
        }
    }
}

// Keys in the table get its name, and Enter and Return both give "return". Other keys whose text
// is a single character get that character in lower case (A gives a, Ç gives ç). CapsLock, F13 and
// a two-character text give an empty name.
TEST(RemoteScreen, names_keys_by_table_or_by_their_single_character) {
    const struct {
        int key;
        QString text;
        QString name;
    } cases[] = {
        {Qt::Key_Enter, "\r", "return"}, {Qt::Key_Return, "\r", "return"},
        {Qt::Key_Tab, "\t", "tab"},      {Qt::Key_PageDown, "", "pagedown"},
        {Qt::Key_Control, "", "ctrl"},   {Qt::Key_Meta, "", "meta"},
        {Qt::Key_F1, "", "f1"},          {Qt::Key_F12, "", "f12"},
        {Qt::Key_A, "A", "a"},           {Qt::Key_C, "\x03", "\x03"},
        {Qt::Key_Ccedilla, "Ç", "ç"},    {Qt::Key_CapsLock, "", ""},
        {Qt::Key_F13, "", ""},           {Qt::Key_unknown, "ab", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoteScreen::_key_name(c.key, c.text), c.name) << c.key;
    }
}

// The picture is drawn at (0,50) with a size of 400x200 and stands for a remote screen of 800x400,
// so each widget pixel equals two remote pixels.
TEST(RemoteScreen, clicks_beside_the_picture_send_nothing_and_leave_the_focus) {
    QWidget window;
    window.resize(400, 340);
    auto* field = new QLineEdit(&window);  // holds the focus at first
    field->setGeometry(0, 300, 400, 40);
    auto* screen = new RemoteScreen(&window);
    screen->setGeometry(0, 0, 400, 300);
    screen->setPixmap(QPixmap(400, 200));
    screen->set_remote_size(800, 400);
    screen->set_draw_rect(QRect(0, 50, 400, 200));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    QSignalSpy buttons(screen, &RemoteScreen::mouseButtonRemote);

    // y=20 lies in the empty band above the picture: no button is sent, and the text field keeps
    // the focus.
    QTest::mouseClick(screen, Qt::LeftButton, {}, QPoint(200, 20));
    EXPECT_EQ(buttons.count(), 0);
    EXPECT_TRUE(field->hasFocus());

    // (100,150) becomes (100*2, (150-50)*2), which is (200,200); the click arrives as a press and
    // then a release of "right", and the screen takes the focus.
    QTest::mouseClick(screen, Qt::RightButton, {}, QPoint(100, 150));
    ASSERT_EQ(buttons.count(), 2);
    EXPECT_EQ(buttons[0], (QList<QVariant>{200, 200, QString("right"), true}));
    EXPECT_EQ(buttons[1], (QList<QVariant>{200, 200, QString("right"), false}));
    EXPECT_TRUE(screen->hasFocus());
}

// Keeps, in the order given, only URLs that name existing local regular files; the folder, the
// missing file and the web URL are dropped.
TEST(RemoteScreen, drops_only_existing_local_files) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    write_file(dir / "b.txt", "b");
    std::filesystem::create_directories(dir / "pasta");
    const auto url = [&](const char* name) {
        return QUrl::fromLocalFile(QString::fromStdString((dir / name).string()));
    };
    const QStringList files = droppable_files({url("pasta"), url("a.txt"), url("sumiu.txt"),
                                               QUrl("https://example.com/c.txt"), url("b.txt")});
    EXPECT_EQ(files, (QStringList{QString::fromStdString((dir / "a.txt").string()),
                                  QString::fromStdString((dir / "b.txt").string())}));
    // A drop of folders alone yields an empty list.
    EXPECT_TRUE(droppable_files({url("pasta")}).isEmpty());
}

// While the picture has the focus every key is the remote computer's, Esc, F11 and Shift+Tab
// too; only the local chord reaches this window's shortcuts. Elsewhere the shortcuts work.
TEST(RemoteScreen, keys_go_to_the_remote_computer_except_the_local_chord) {
    QWidget window;
    window.resize(400, 340);
    auto* field = new QLineEdit(&window);
    field->setGeometry(0, 300, 400, 40);
    auto* screen = new RemoteScreen(&window);
    screen->setGeometry(0, 0, 400, 300);
    std::map<std::string, int> fired;
    // Each shortcut is application-wide and counts its activations by name, so the test can see
    // which keys the picture let through to the window.
    for (const auto& [name, keys] :
         std::vector<std::pair<std::string, QKeySequence>>{{"escape", QKeySequence(Qt::Key_Escape)},
                                                           {"f11", QKeySequence(Qt::Key_F11)},
                                                           {"chord", QKeySequence(LOCAL_CHORD)}}) {
        auto* shortcut = new QShortcut(keys, &window);
        shortcut->setContext(Qt::ApplicationShortcut);
        QObject::connect(shortcut, &QShortcut::activated, [&fired, name = name] { ++fired[name]; });
    }
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    screen->setFocus();
    QSignalSpy down(screen, &RemoteScreen::keyDownRemote);

    QTest::keyClick(screen, Qt::Key_Escape);
    QTest::keyClick(screen, Qt::Key_F11);
    // Shift+Tab arrives as Backtab; the screen sends it as shift followed by tab and keeps the
    // focus instead of moving it.
    QTest::keyClick(screen, Qt::Key_Backtab, Qt::ShiftModifier);
    QStringList sent;
    for (const auto& args : down) {
        sent << args[0].toString();
    }
    EXPECT_EQ(sent, (QStringList{"escape", "f11", "shift", "tab"}));
    EXPECT_TRUE(screen->hasFocus()) << "Shift+Tab moved the focus away";
    EXPECT_EQ(fired["escape"] + fired["f11"], 0);

    // The chord is pressed as F with the modifiers of LOCAL_CHORD and is the only key here that
    // fires a local shortcut.
    QTest::keyClick(screen, Qt::Key_F, LOCAL_CHORD.keyboardModifiers());
    EXPECT_EQ(fired["chord"], 1);

    // Once the text field has the focus, Esc and F11 reach their shortcuts again.
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Escape);
    QTest::keyClick(field, Qt::Key_F11);
    EXPECT_EQ(fired["escape"], 1);
    EXPECT_EQ(fired["f11"], 1);
}

// Steps of the remote wheel come from the accumulated vertical angle: a touchpad's small
// events add up to steps, a sideways scroll sends nothing.
TEST(RemoteScreen, wheel_steps_add_up_vertical_angles_and_ignore_sideways_scrolls) {
    // Wheel steps are 120 units of vertical angle; any remainder carries over to the next event,
    // and each step is emitted as a separate signal of +1 or -1.
    RemoteScreen screen;
    QSignalSpy steps(&screen, &RemoteScreen::wheelRemote);
    // The fourth argument is the angle delta; the pixel delta stays empty, as from a plain wheel.
    const auto wheel = [&](int x, int y) {
        QWheelEvent event(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(x, y), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&screen, &event);
    };
    for (int i = 0; i < 5; ++i) {
        wheel(0, 40);  // 200: one step, 80 left over
    }
    // A purely sideways scroll and an event with no movement add nothing to the vertical total.
    wheel(120, 0);
    wheel(0, 0);
    ASSERT_EQ(steps.count(), 1);
    EXPECT_EQ(steps[0][0].toInt(), 1);
    wheel(0, -320);  // 80 - 320 = -240: two steps down
    ASSERT_EQ(steps.count(), 3);
    EXPECT_EQ(steps[1][0].toInt(), -1);
    EXPECT_EQ(steps[2][0].toInt(), -1);
}

}  // namespace
}  // namespace ondalume::test
