// The application style sheet on real widgets (offscreen platform): it parses, selects every
// styled object name, uses only theme colours, gives widgets their designed sizes, and follows
// object-name and state-property changes once they are re-styled.

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "theme/app_qss.hpp"

namespace ondalume::theme {
namespace {

// Shared sink for captured messages. It is a function-local static, so it exists before the first
// message arrives. Each test clears it before the step it checks.
QStringList& captured_warnings() {
    static QStringList warnings;
    return warnings;
}

// Keeps the toolkit's complaints about style sheets (parse failures, unknown properties); the
// offscreen platform's own notices are not about the sheet.
void capture_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Compiled once and case-insensitive. It matches "stylesheet", "style sheet", "parse" or
    // "property", so any message that mentions a property is kept as well.
    static const QRegularExpression about_sheet(QStringLiteral("style ?sheet|parse|property"),
                                                QRegularExpression::CaseInsensitiveOption);
    // Debug and info messages are dropped even when they match the pattern; only warning, critical
    // and fatal messages reach the list.
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(about_sheet)) {
        captured_warnings().append(message);
    }
}

// One application for the whole program, themed the way start-up themes it.
QApplication& themed_app() {
    // argc and argv are static because QApplication keeps referring to them for its whole life,
    // and locals would dangle once this function returned.
    static int argc = 1;
    static char name[] = "theme_test";
    static char* argv[] = {name, nullptr};
    // The lambda runs only on the first call. The application is never deleted, so it outlives
    // every test, and the handler and theme installed below stay in place across tests.
    static QApplication* app = [] {
        // Widget tests never need a display server.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            // Set before the QApplication is built, because the platform plugin is chosen in its
            // constructor. A platform already given in the environment is kept.
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        auto* created = new QApplication(argc, argv);
        // Installed after construction, so messages printed while the application starts go to the
        // default handler and never reach the captured list.
        qInstallMessageHandler(capture_messages);
        install_theme(*created);
        return created;
    }();
    return *app;
}

QString qss_text() {
    // The explicit length means APP_QSS needs no terminating null; the bytes are read as UTF-8.
    return QString::fromUtf8(APP_QSS.data(), static_cast<qsizetype>(APP_QSS.size()));
}

QColor colour_of(std::string_view token) {
    // Resolves a theme token to a QColor through theme_color, so that grabbed pixels can be
    // compared with plain QColor equality.
    return theme_color(token);
}

// A shown top-level holder with a plain white background, so that grabs have a known backdrop.
struct Stage {
    // Named Root in the constructor, so the sheet's #Root rule paints the backdrop.
    QWidget window;
    // Parented to window, and every widget passed to add is reparented into window, so everything
    // on the stage is destroyed with the Stage.
    QVBoxLayout* layout;

    Stage() : layout(new QVBoxLayout(&window)) {
        window.setObjectName(QStringLiteral("Root"));
        // The 20-px margins leave a band of window background around the widgets.
        layout->setContentsMargins(20, 20, 20, 20);
    }
    template <typename W>
    W* add(W* widget) {
        layout->addWidget(widget);
        return widget;
    }
    void show() {
        // Away from the pointer, which the offscreen platform keeps at the origin.
        window.move(400, 400);
        // The width gives widgets room to stretch; their heights come from size hints and the
        // sheet.
        window.resize(320, 200);
        window.show();
        // Delivers the pending show, polish and layout events, so the sheet's sizes and colours
        // are in effect before anything is measured or grabbed.
        QApplication::processEvents();
    }
};

QColor pixel(QWidget* widget, int x, int y) {
    // Each call renders the widget again, so the pixel reflects the widget's current style rather
    // than an earlier grab.
    return widget->grab().toImage().pixelColor(x, y);
}

TEST(AppQss, parses_without_a_warning_while_a_broken_sheet_is_reported) {
    QApplication& app = themed_app();
    // Control: the message handler really sees the toolkit's parse failure.
    captured_warnings().clear();
    // The rule is deliberately left unterminated. The failure is logged only when a widget is
    // polished, which is why the probe below is needed.
    app.setStyleSheet(QStringLiteral("QWidget { color: #161D28; "));
    {
        QLabel probe(QStringLiteral("x"));
        // Polishing makes the application sheet apply to this widget, and that is when the parse
        // failure is reported.
        probe.ensurePolished();
    }
    EXPECT_TRUE(captured_warnings().join('\n').contains(QStringLiteral("Could not parse")));

    captured_warnings().clear();
    // Restores the real sheet after the broken one, before the widgets for the second half are
    // created.
    install_theme(app);
    Stage stage;
    // These names reach several rule families (buttons, status pills, recent rows, overlay), so a
    // warning from any of them would be logged while they are polished.
    for (const char* name : {"Primary", "StatusOnline", "RecentRowOnly", "Overlay"}) {
        auto* button = stage.add(new QPushButton(QStringLiteral("x")));
        button->setObjectName(QString::fromLatin1(name));
    }
    // The value is the string "true" so that it matches the [invalid="true"] selector text.
    stage.add(new QLineEdit)->setProperty("invalid", QStringLiteral("true"));
    stage.add(new QComboBox);
    stage.add(new QProgressBar);
    auto* avatar = stage.add(new QLabel(QStringLiteral("JP")));
    avatar->setObjectName(QStringLiteral("Avatar"));
    stage.show();
    // Polishing happens inside stage.show(), so every warning the sheet can raise has been
    // captured by this point.
    EXPECT_TRUE(captured_warnings().isEmpty()) << captured_warnings().join('\n').toStdString();
    // qproperty-alignment in the avatar rule was understood.
    EXPECT_EQ(avatar->alignment(), Qt::AlignCenter);
}

TEST(AppQss, selects_every_styled_object_name_and_state_property) {
    const QString qss = qss_text();
    QSet<QString> selected;
    // Selectors are the text before each "{"; collect every #Name in them.
    static const QRegularExpression rule(QStringLiteral("([^{}]*)\\{[^{}]*\\}"));
    static const QRegularExpression id(QStringLiteral("#([A-Za-z_]+)"));
    // Only the text before each brace is searched. Hex colours inside declarations, such as
    // #FFFFFF, are therefore never read as names. For "QPushButton#Primary:hover, #Ghost { ... }",
    // the names collected are Primary and Ghost.
    for (auto match = rule.globalMatch(qss); match.hasNext();) {
        const QString selectors = match.next().captured(1);
        for (auto name = id.globalMatch(selectors); name.hasNext();) {
            selected.insert(name.next().captured(1));
        }
    }
    // Each name listed here must occur in some selector. Names that the sheet selects but that are
    // missing from this list are not checked.
    const char* names[] = {
        "Root",
        "Main",
        "TitleBar",
        "Header",
        "BrandName",
        "BrandSuffix",
        "StatusOnline",
        "StatusOffline",
        "StatusOptional",
        "Rail",
        "RailUser",
        "RailButton",
        "Avatar",
        "ConsentAvatar",
        "RailUserName",
        "RailUserMeta",
        "DashboardScroll",
        "PageTitle",
        "PageSubtitle",
        "SectionTitle",
        "CardDescription",
        "Muted",
        "IdCard",
        "CodeCard",
        "FieldEyebrow",
        "CodeFieldEyebrow",
        "LocalValue",
        "PinValue",
        "CardFoot",
        "CodeCardFoot",
        "ConnectCard",
        "FieldLabel",
        "Hint",
        "HintError",
        "LinkButton",
        "Primary",
        "PrimaryCompact",
        "Ghost",
        "RecentAction",
        "CopyButton",
        "Danger",
        "DangerPrimary",
        "AllowPrimary",
        "MonitorButton",
        "ViewMode",
        "OwnerAccessButton",
        "RemoteViewport",
        "ChatPanel",
        "ChatTitle",
        "ChatLog",
        "ChatInput",
        "ChatToggle",
        "ReconnectBanner",
        "Overlay",
        "OverlayDanger",
        "RecentList",
        "RecentRow",
        "RecentRowFirst",
        "RecentRowLast",
        "RecentRowOnly",
        "RecentIcon",
        "RecentPreview",
        "RecentName",
        "RecentMeta",
        "RecentWhen",
        "EmptyState",
        "SessionBanner",
        "SessionBannerTitle",
        "SessionBannerMeta",
        "SessionBannerButton",
        "IncomingBanner",
        "IncomingStatus",
        "IncomingMeta",
        "ActiveSessionsIcon",
        "SessionTitleOnline",
        "SessionCount",
        "StatusBar",
        "FooterSecurity",
        "FooterVersion",
        "FooterButton",
        "SplitPage",
        "OwnerAccessWindow",
        "OwnerAccessTitle",
        "OwnerController",
        "OwnerPermissions",
        "PermissionItem",
        "OwnerSafety",
        "AccessPending",
        "AccessConnecting",
        "AccessActive",
    };
    for (const char* name : names) {
        EXPECT_TRUE(selected.contains(QString::fromLatin1(name))) << name;
    }
    // Each state selector is matched as an exact substring, so its spacing and quoting must match
    // the sheet character for character.
    for (const char* state :
         {"QLineEdit[invalid=\"true\"]", "QPushButton#CopyButton[done=\"true\"]",
          "QPushButton#ChatToggle[unread=\"true\"]"}) {
        EXPECT_TRUE(qss.contains(QString::fromLatin1(state))) << state;
    }
    // Sizes and weights only: the platform's interface font stays.
    EXPECT_FALSE(qss.contains(QStringLiteral("font-family")));
    // The "font:" shorthand could also set a family, so it is refused too; font-size and
    // font-weight do not contain "font:".
    EXPECT_FALSE(qss.contains(QRegularExpression(QStringLiteral("font:"))));
}

TEST(AppQss, uses_only_theme_colours) {
    const std::string_view tokens[] = {
        BG,
        WINDOW,
        RAIL,
        LINE,
        LINE_STRONG,
        HOVER,
        ROW_HOVER,
        INK,
        INK_2,
        INK_3,
        BLUE,
        BLUE_HOVER,
        BLUE_SOFT,
        BLUE_INK,
        BLUE_DISABLED,
        GREEN,
        GREEN_HOVER,
        GREEN_SOFT,
        GREEN_SOFT_LINE,
        GREEN_INK,
        RED,
        RED_SOFT,
        AMBER,
        AMBER_SOFT,
        SOFT_HOVER,
        DISABLED_TEXT,
        SCROLL_HOVER,
        GREEN_BORDER,
        GREEN_TINT,
        DANGER_BORDER,
        RED_HOVER,
        TOGGLE_ON_LINE,
        AMBER_LINE,
        BANNER_META,
        INCOMING_META,
        DARK_BUTTON,
        DARK_BUTTON_LINE,
        VIEWPORT,
        VIEWPORT_LINE,
        VIEWPORT_HANDLE,
    };
    QSet<QString> allowed;
    for (auto token : tokens) {
        // Tokens are compared as exact strings, so a colour written in the sheet with different
        // letter case counts as not allowed.
        allowed.insert(QString::fromLatin1(token.data(), static_cast<qsizetype>(token.size())));
    }
    // The trailing \b stops object names from matching. In #AccessActive, the prefix #Acce is
    // followed by another letter, so there is no word boundary and the match fails.
    static const QRegularExpression hex(QStringLiteral("#[0-9A-Fa-f]{3,8}\\b"));
    int colours = 0;
    // The counter is incremented once per hex match, whether or not that match is allowed.
    for (auto match = hex.globalMatch(qss_text()); match.hasNext(); ++colours) {
        const QString found = match.next().captured(0);
        EXPECT_TRUE(allowed.contains(found)) << found.toStdString();
    }
    // Requiring more than 100 matches keeps the test from passing vacuously if the pattern stops
    // finding colours.
    EXPECT_GT(colours, 100);
}

TEST(AppPalette, installs_the_light_roles) {
    QApplication& app = themed_app();
    const struct {
        QPalette::ColorRole role;
        // Expected colours are literal hex strings, independent of the token constants, so a
        // changed token value fails here.
        const char* colour;
    } roles[] = {
        {QPalette::Window, "#FFFFFF"},
        {QPalette::WindowText, "#161D28"},
        {QPalette::Base, "#FFFFFF"},
        {QPalette::AlternateBase, "#F7F8FA"},
        {QPalette::Text, "#161D28"},
        {QPalette::Button, "#FFFFFF"},
        {QPalette::ButtonText, "#161D28"},
        {QPalette::ToolTipBase, "#161D28"},
        {QPalette::ToolTipText, "#FFFFFF"},
        {QPalette::Highlight, "#1F6FE5"},
        {QPalette::HighlightedText, "#FFFFFF"},
        {QPalette::PlaceholderText, "#9AA3B0"},
    };
    // Start from a palette that differs in every role, then install.
    QPalette dark(Qt::black);
    for (const auto& entry : roles) {
        // Every checked role starts out with a colour that differs from its expected value, so a
        // role that apply_app_palette leaves alone cannot pass.
        dark.setColor(entry.role, Qt::darkRed);
    }
    // Set at application level, so QApplication::palette() reads back exactly what
    // apply_app_palette leaves there.
    QApplication::setPalette(dark);
    apply_app_palette(app);
    const QPalette installed = QApplication::palette();
    for (const auto& entry : roles) {
        // Only the Active and Inactive groups are checked; Disabled colours are not asserted.
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            EXPECT_EQ(installed.color(group, entry.role), QColor(QString::fromLatin1(entry.colour)))
                << entry.colour << " role " << entry.role;
        }
    }
}

TEST(AppQss, widgets_take_their_designed_heights) {
    themed_app();
    using Make = std::function<QWidget*()>;
    // Returns a maker lambda that captures the name pointer. The arguments are string literals, so
    // the pointer stays valid for as long as the cases table exists.
    auto button = [](const char* name) {
        return [name]() -> QWidget* {
            auto* widget = new QPushButton(QStringLiteral("Botão"));
            widget->setObjectName(QString::fromLatin1(name));
            return widget;
        };
    };
    const struct {
        const char* what;
        Make make;
        // The height the sheet sets as the minimum, which the widget must report as minimumHeight.
        int min_height;
        int max_height;  // 0: not bounded by the sheet
    } cases[] = {
        {"line edit", [] { return new QLineEdit; }, 38, 38},
        {"invalid line edit",
         [] {
             auto* edit = new QLineEdit;
             edit->setProperty("invalid", QStringLiteral("true"));
             return edit;
         },
         38, 38},
        {"chat input",
         [] {
             auto* edit = new QLineEdit;
             edit->setObjectName(QStringLiteral("ChatInput"));
             return edit;
         },
         32, 32},
        {"push button", button("Ghost"), 30, 0},
        {"primary", button("Primary"), 38, 38},
        {"copy button", button("CopyButton"), 28, 28},
        {"danger primary", button("DangerPrimary"), 40, 0},
        {"allow primary", button("AllowPrimary"), 40, 0},
        {"rail button", button("RailButton"), 34, 34},
        {"footer button", button("FooterButton"), 22, 0},
        {"combo box", [] { return new QComboBox; }, 30, 30},
        {"progress bar", [] { return new QProgressBar; }, 8, 8},
        {"avatar",
         [] {
             auto* label = new QLabel(QStringLiteral("JP"));
             label->setObjectName(QStringLiteral("Avatar"));
             return label;
         },
         30, 30},
        {"consent avatar",
         [] {
             auto* label = new QLabel(QStringLiteral("JP"));
             label->setObjectName(QStringLiteral("ConsentAvatar"));
             return label;
         },
         40, 40},
    };
    for (const auto& entry : cases) {
        // A fresh Stage for each case, so every widget is laid out alone in its own window.
        Stage stage;
        QWidget* widget = stage.add(entry.make());
        stage.show();
        // Once the widget is polished, the sheet's min-height appears as minimumHeight, and the
        // laid-out height must be at least that value.
        EXPECT_EQ(widget->minimumHeight(), entry.min_height) << entry.what;
        EXPECT_GE(widget->height(), entry.min_height) << entry.what;
        // When the sheet also caps the height, the laid-out height must equal it exactly; for
        // example, a line edit is 38.
        if (entry.max_height > 0) {
            EXPECT_EQ(widget->height(), entry.max_height) << entry.what;
        }
    }
}

TEST(AppQss, lists_draw_their_arrow_in_the_colour_of_their_surface) {
    themed_app();
    const struct {
        bool in_overlay;
        bool enabled;
        // Token for the colour the drop-down arrow is expected to use.
        std::string_view arrow;
    } cases[] = {
        {false, true, INK_2},
        {false, false, DISABLED_TEXT},
        {true, true, WINDOW},
    };
    for (const auto& entry : cases) {
        Stage stage;
        auto* bar = stage.add(new QFrame);
        if (entry.in_overlay) {
            // Naming the frame Overlay gives rules that select a list inside #Overlay an ancestor
            // to match.
            bar->setObjectName(QStringLiteral("Overlay"));
        }
        auto* list = new QComboBox;
        list->addItems({QStringLiteral("Ajustar"), QStringLiteral("Esticar")});
        list->setEnabled(entry.enabled);
        (new QVBoxLayout(bar))->addWidget(list);
        stage.show();
        // The arrow is the pixel of the 26-px drop-down strip nearest to its colour.
        const QImage image = list->grab().toImage();
        const QColor want = colour_of(entry.arrow);
        // Starts above any reachable distance, whose largest possible value is 3 × 255 = 765.
        int best = 1 << 30;
        for (int x = image.width() - 26; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                const QColor c = image.pixelColor(x, y);
                // Sum of the absolute per-channel differences. A pixel that is 10 off in each of
                // red, green and blue gives d = 30, which still passes.
                const int d = std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) +
                              std::abs(c.blue() - want.blue());
                best = std::min(best, d);
            }
        }
        // The tolerance allows for antialiased arrow edges that never hit the exact colour.
        EXPECT_LE(best, 30) << entry.arrow << (entry.in_overlay ? " on the overlay" : "");
    }
}

TEST(Restyle, invalid_or_focused_field_draws_a_wider_border_and_keeps_its_text_in_place) {
    themed_app();
    Stage stage;
    auto* edit = stage.add(new QLineEdit(QStringLiteral("123")));
    // Focus is kept off at first, so the focused look cannot hide the default and invalid looks;
    // it is switched on for the last step.
    edit->setFocusPolicy(Qt::NoFocus);
    stage.show();
    const int mid = edit->width() / 2;
    // x of the cursor rectangle, used as the text's position. It is compared after each border
    // change to show that a wider border does not move the text.
    const int text_x = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().x();
    // Row 0 is the outer border row. Sampling at the centre column stays clear of the rounded
    // corners.
    ASSERT_EQ(pixel(edit, mid, 0), colour_of(LINE_STRONG));
    // Ten pixels above the vertical centre lies inside the fill, away from the border.
    ASSERT_EQ(pixel(edit, mid, edit->height() / 2 - 10), colour_of(WINDOW));

    // set_style_flag stores the property as the string "true", as the next line checks, and the
    // widget then shows the invalid look straight away.
    set_style_flag(edit, "invalid", true);
    EXPECT_EQ(edit->property("invalid").toString(), QStringLiteral("true"));
    EXPECT_EQ(pixel(edit, mid, 0), colour_of(RED));
    // Rows 0 and 1 both being red shows that the invalid border is two pixels wide.
    EXPECT_EQ(pixel(edit, mid, 1), colour_of(RED));
    EXPECT_EQ(pixel(edit, mid, edit->height() / 2 - 10), colour_of(RED_SOFT));
    EXPECT_EQ(edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().x(), text_x);
    EXPECT_EQ(edit->height(), 38);

    set_style_flag(edit, "invalid", false);
    EXPECT_EQ(pixel(edit, mid, 0), colour_of(LINE_STRONG));
    // After the reset, row 1 is fill again, so the border is back to a single pixel.
    EXPECT_EQ(pixel(edit, mid, 1), colour_of(WINDOW));

    edit->setFocusPolicy(Qt::StrongFocus);
    // The window is activated first because focus can only go into an active window. processEvents
    // then delivers the focus-in, so the :focus look applies.
    stage.window.activateWindow();
    edit->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(edit->hasFocus());
    EXPECT_EQ(pixel(edit, mid, 0), colour_of(BLUE));
    EXPECT_EQ(pixel(edit, mid, 1), colour_of(BLUE));
    EXPECT_EQ(edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().x(), text_x);
    EXPECT_EQ(edit->height(), 38);
}

TEST(Restyle, copy_button_shows_the_copied_look_and_returns_when_reset) {
    themed_app();
    Stage stage;
    auto* copy = stage.add(new QPushButton(QStringLiteral("Copiar ID")));
    copy->setObjectName(QStringLiteral("CopyButton"));
    stage.show();
    const int mid = copy->width() / 2;
    ASSERT_EQ(pixel(copy, mid, 0), colour_of(LINE_STRONG));

    copy->setText(QStringLiteral("Copiado"));
    // The text is changed before the flag, as the copied state would use it.
    set_style_flag(copy, "done", true);
    EXPECT_EQ(pixel(copy, mid, 0), colour_of(GREEN_BORDER));
    // ButtonText is checked as a second signal besides the pixel: the sheet's text colour is
    // expected to show in the button's palette.
    EXPECT_EQ(copy->palette().color(QPalette::ButtonText), colour_of(GREEN_INK));

    set_style_flag(copy, "done", false);
    EXPECT_EQ(pixel(copy, mid, 0), colour_of(LINE_STRONG));
    EXPECT_EQ(copy->palette().color(QPalette::ButtonText), colour_of(INK_2));
}

TEST(Restyle, pills_follow_their_object_name) {
    themed_app();
    Stage stage;
    auto* pill = stage.add(new QLabel(QStringLiteral("● Internet pronta")));
    pill->setObjectName(QStringLiteral("StatusOffline"));
    stage.show();
    const struct {
        const char* name;
        std::string_view text;
        std::string_view fill;
    } looks[] = {
        {"StatusOnline", GREEN_INK, GREEN_SOFT}, {"StatusOptional", INK_3, BG},
        {"StatusOffline", AMBER, AMBER_SOFT},    {"AccessConnecting", BLUE_INK, BLUE_SOFT},
        {"AccessActive", GREEN_INK, GREEN_SOFT}, {"AccessPending", AMBER, AMBER_SOFT},
    };
    for (const auto& look : looks) {
        // The same pill is renamed on every iteration, so a style left over from the previous name
        // would fail the checks.
        set_style_name(pill, look.name);
        EXPECT_EQ(pill->objectName(), QString::fromLatin1(look.name));
        // The colour of foregroundRole reflects the sheet's text colour for the current name.
        EXPECT_EQ(pill->palette().color(pill->foregroundRole()), colour_of(look.text)) << look.name;
        // Row 1 at the centre lies inside the pill's fill, below its top edge and away from its
        // rounded ends.
        EXPECT_EQ(pixel(pill, pill->width() / 2, 1), colour_of(look.fill)) << look.name;
    }
}

TEST(AppQss, recent_rows_round_only_their_outer_corners) {
    themed_app();
    const struct {
        const char* name;
        bool top_round;
        bool bottom_round;
    } rows[] = {
        {"RecentRowOnly", true, true},
        {"RecentRowFirst", true, false},
        {"RecentRow", false, false},
        {"RecentRowLast", false, true},
    };
    for (const auto& row : rows) {
        QWidget holder;
        holder.setObjectName(QStringLiteral("Holder"));
        // A black holder shows through wherever a row's corner is rounded away, so a black corner
        // pixel means that corner is round.
        holder.setStyleSheet(QStringLiteral("#Holder { background: #000000; }"));
        auto* layout = new QVBoxLayout(&holder);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* frame = new QFrame;
        frame->setObjectName(QString::fromLatin1(row.name));
        // At 200 × 50, the four corner pixels are (0,0), (199,0), (0,49) and (199,49).
        frame->setMinimumSize(200, 50);
        layout->addWidget(frame);
        holder.move(400, 400);
        holder.resize(200, 50);
        holder.show();
        QApplication::processEvents();
        const QImage image = holder.grab().toImage();
        const QColor black(Qt::black);
        EXPECT_EQ(image.pixelColor(0, 0) == black, row.top_round) << row.name;
        EXPECT_EQ(image.pixelColor(199, 0) == black, row.top_round) << row.name;
        EXPECT_EQ(image.pixelColor(0, 49) == black, row.bottom_round) << row.name;
        EXPECT_EQ(image.pixelColor(199, 49) == black, row.bottom_round) << row.name;
        // The row body is white; every row but the first (or only) one has a hairline on top.
        EXPECT_EQ(image.pixelColor(100, 25), colour_of(WINDOW)) << row.name;
        const bool hairline = !row.top_round;
        // The hairline is expected exactly when the top is square, so RecentRowFirst and
        // RecentRowOnly must not draw it.
        EXPECT_EQ(image.pixelColor(100, 0) == colour_of(LINE), hairline) << row.name;
    }
}

TEST(Assets, icon_and_logo_load_at_their_sizes) {
    themed_app();
    // Assets are read from the source tree rather than from a build copy.
    const auto assets = test::source_dir() / "assets";
    const QIcon icon(QString::fromStdString((assets / "ondalume.ico").string()));
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    // The .ico must hold a frame at each of these square sizes; other sizes may also be present.
    for (int side : {16, 32, 48, 256}) {
        EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
    }
    const QImage logo(QString::fromStdString((assets / "ondalume-logo.png").string()));
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.width(), logo.height());
    EXPECT_GE(logo.width(), 252);  // the login page shows it at 84 px on 3x screens
    EXPECT_TRUE(logo.hasAlphaChannel());
    EXPECT_EQ(logo.pixelColor(0, 0).alpha(), 0);  // transparent outside the rounded tile
}

}  // namespace
}  // namespace ondalume::theme
