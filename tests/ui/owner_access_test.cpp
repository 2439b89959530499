// The owner's access panel and the main window's host-side slots, against a real host service
// and test controllers speaking the real protocol.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextEdit>

#include "app/core/format.hpp"
#include "app/host/host_service.hpp"
#include "app/ui/owner_access_window.hpp"
#include "app/ui/ui_bridge.hpp"
#include "app/ui/ui_text.hpp"
#include "protocol/messages.hpp"
#include "protocol/text.hpp"
#include "tests/ui/app_support.hpp"
#include "theme/app_qss.hpp"

namespace ondalume::test {
namespace {

// The panel behind a guard, which must still exist.
OwnerAccessWindow& alive(const QPointer<OwnerAccessWindow>& guard) {
    // Turns a QPointer into a reference and throws if the panel has been deleted, so the test
    // fails with a message instead of dereferencing null.
    OwnerAccessWindow* panel = guard.data();
    if (panel == nullptr) {
        throw std::runtime_error("the panel is gone");
    }
    return *panel;
}

// Converts the frame geometry, which includes the window decoration, into the host's DesktopRect.
// It always returns a value; the optional only matches the parameter of host_protects.
std::optional<DesktopRect> region_of(const QWidget* panel) {
    const QRect frame = panel->frameGeometry();
    return DesktopRect{frame.x(), frame.y(), frame.width(), frame.height()};
}

// True when the host's protected regions match the argument: none at all for nullopt, otherwise
// exactly one region equal to rect.
bool host_protects(MainWindow& window, const std::optional<DesktopRect>& rect) {
    auto regions = window.host().protected_regions();
    if (!rect) {
        return regions.empty();
    }
    return regions.size() == 1 && regions.front() == *rect;
}

// Checks that a pending panel sits 24 pixels in from the top-right corner of the available area
// and has the fixed width. It must also stay on top, lack close and maximise buttons, show without
// activating, and give no button focus.
TEST(OwnerAccess, request_opens_a_pending_panel_at_the_top_right_without_focus) {
    AppFixture app;
    auto request = app.request_access();
    // The panel opens on the UI thread after the request reaches the host, so the fixture waits
    // for it.
    OwnerAccessWindow* panel = app.wait_for_panel();
    ASSERT_NE(panel, nullptr);

    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // For an available area at x 0 and width 1920 with a 400-pixel-wide panel, for example, x is
    // 1920 − 400 − 24 = 1496, and y is the area's top plus 24.
    EXPECT_EQ(panel->pos(), QPoint(area.x() + area.width() - panel->width() - 24, area.y() + 24));
    EXPECT_EQ(panel->width(), OwnerAccessWindow::PANEL_WIDTH);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Ondalume - Controle do acesso"));
    EXPECT_EQ(panel->state_label()->text(), QStringLiteral("AGUARDANDO SUA AUTORIZAÇÃO"));
    EXPECT_EQ(panel->state_label()->objectName(), QStringLiteral("AccessPending"));
    const Qt::WindowFlags flags = panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    // Every push button found on the panel is checked, not only allow and refuse.
    for (auto* button : panel->findChildren<QPushButton*>()) {
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->text().toStdString();
    }
    // The label names the controller; the origin is where it called from.
    EXPECT_NE(panel->findChild<QLabel*>(QStringLiteral("OwnerController")), nullptr);
    // Refusing settles the request, so the reply future resolves before the fixture is torn down.
    panel->refuse_button()->click();
    request.reply.get();
}

// Allowing hides the decision row at once. The state label becomes active only once the host
// starts the session, which is why it is polled.
TEST(OwnerAccess, allow_admits_and_the_session_start_makes_the_panel_active) {
    AppFixture app;
    auto request = app.request_access();
    OwnerAccessWindow* panel = app.wait_for_panel();
    ASSERT_NE(panel, nullptr);
    QPointer<OwnerAccessWindow> guard(panel);
    panel->allow_button()->click();
    // is_pending turns false on the click itself, before any reply has been sent.
    EXPECT_FALSE(panel->is_pending());
    EXPECT_TRUE(panel->decision_row()->isHidden());

    auto reply = request.reply.get();
    EXPECT_EQ(reply.value("type", ""), "hello_ok");
    // guard is tested first, so the lambda returns false instead of throwing if the panel is
    // already gone.
    ASSERT_TRUE(wait_until([&] {
        return guard &&
               alive(guard).state_label()->text() == QStringLiteral("●  ACESSO EM ANDAMENTO");
    }));
    EXPECT_EQ(panel->state_label()->objectName(), QStringLiteral("AccessActive"));
    EXPECT_FALSE(panel->active_row()->isHidden());
    EXPECT_FALSE(panel->chat_area()->isHidden());
}

// Refusing sends hello_error with the refusal message and removes the owner_windows entry
// synchronously. The panel itself is deleted later, hence the wait on guard.
TEST(OwnerAccess, refuse_answers_the_refusal_and_closes_the_panel) {
    AppFixture app;
    auto request = app.request_access();
    OwnerAccessWindow* panel = app.wait_for_panel();
    ASSERT_NE(panel, nullptr);
    QPointer<OwnerAccessWindow> guard(panel);
    panel->refuse_button()->click();
    EXPECT_TRUE(app.window().owner_windows().empty());
    auto reply = request.reply.get();
    EXPECT_EQ(reply.value("type", ""), "hello_error");
    EXPECT_EQ(reply.value("message", ""), "Conexão recusada pelo usuário.");
    EXPECT_TRUE(wait_until([&] { return guard.isNull(); }));
}

// Runs on the fixture's test clock. At 59 seconds the panel is still visible; one more second
// makes the host refuse and the panel close.
TEST(OwnerAccess, no_answer_within_the_limit_refuses_and_closes_the_panel) {
    AppFixture app;
    auto request = app.request_access();
    OwnerAccessWindow* panel = app.wait_for_panel();
    ASSERT_NE(panel, nullptr);
    QPointer<OwnerAccessWindow> guard(panel);
    // Waits until one waiter is registered on the clock, so time is not advanced before the
    // timeout is armed.
    ASSERT_TRUE(app.clock.await_waiters(1));
    app.clock.advance(std::chrono::seconds(59));
    // Runs queued events so that an early close would already show when visibility is checked.
    pump_events();
    EXPECT_TRUE(guard && alive(guard).isVisible());
    // The sixtieth second is the limit; reply.get then blocks until the host has sent its refusal.
    app.clock.advance(std::chrono::seconds(1));
    auto reply = request.reply.get();
    EXPECT_EQ(reply.value("type", ""), "hello_error");
    EXPECT_TRUE(wait_until([&] { return guard.isNull(); }));
    EXPECT_TRUE(app.window().owner_windows().empty());
}

// Two ask_accept calls share the token "lan-same". The second call replaces the first panel, which
// is deleted, and only the second ResponseRecord receives the allow answer.
TEST(OwnerAccess, a_new_request_for_the_same_session_replaces_its_panel) {
    AppFixture app;
    auto first = std::make_shared<ResponseRecord>();
    auto second = std::make_shared<ResponseRecord>();
    // ask_accept is called on the bridge's host events directly, skipping the network, with the
    // name, the origin, the session token and the record to answer.
    app.window().bridge().host_events().ask_accept("Ana", "10.0.0.5", "lan-same", first);
    ASSERT_TRUE(wait_until([&] { return app.window().owner_windows().count("lan-same") == 1; }));
    QPointer<OwnerAccessWindow> old = app.window().owner_windows().at("lan-same");

    app.window().bridge().host_events().ask_accept("Ana", "10.0.0.5", "lan-same", second);
    ASSERT_TRUE(wait_until(
        [&] { return app.window().owner_windows().at("lan-same") != old && old.isNull(); }));
    QPointer<OwnerAccessWindow> now = app.window().owner_windows().at("lan-same");
    ASSERT_TRUE(now);
    EXPECT_TRUE(alive(now).is_pending());
    EXPECT_TRUE(alive(now).isVisible());

    // The new panel answers the new request only.
    alive(now).allow_button()->click();
    EXPECT_TRUE(second->is_set());
    EXPECT_TRUE(second->ok());
    // The first record stays unset: the new panel answers only the request it was opened for.
    EXPECT_FALSE(first->is_set());
}

// Two requests under different names open two panels at the same position. Refusing one leaves the
// other pending and the map with one entry.
TEST(OwnerAccess, two_requests_share_the_corner_and_deciding_one_leaves_the_other) {
    AppFixture app;
    auto first = app.request_access("Ana");
    // wait_for_panel takes the number of panels expected, so the second request is sent only after
    // the first panel exists.
    ASSERT_NE(app.wait_for_panel(1), nullptr);
    auto second = app.request_access("Bia");
    ASSERT_NE(app.wait_for_panel(2), nullptr);
    std::vector<QPointer<OwnerAccessWindow>> panels;
    // Pointers are copied out first because refusing a panel removes its map entry.
    for (const auto& [token, panel] : app.window().owner_windows()) {
        panels.emplace_back(panel);
    }
    ASSERT_EQ(panels.size(), 2u);
    // The two panels are stacked on one position rather than offset from each other.
    EXPECT_EQ(alive(panels[0]).pos(), alive(panels[1]).pos());
    alive(panels[0]).refuse_button()->click();
    EXPECT_TRUE(alive(panels[1]).is_pending());
    EXPECT_EQ(app.window().owner_windows().size(), 1u);
    alive(panels[1]).refuse_button()->click();
    first.reply.get();
    second.reply.get();
}

// Builds a standalone panel with a recording callback. For allow-allow, allow-refuse and
// refuse-allow, only the first click's decision is recorded.
TEST(OwnerAccessPanel, a_second_decision_is_never_sent) {
    struct Case {
        bool first;
        bool second;
    };
    for (const Case& c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        std::vector<bool> decisions;
        // The first callback records each decision; the other two are given no-op callbacks.
        auto* panel = new OwnerAccessWindow(
            "lan-x", "Ana", "10.0.0.5", [&](bool allow) { decisions.push_back(allow); }, [] {},
            [](const std::vector<DesktopRect>&) {});
        // The guard tracks whether the panel deleted itself after deciding.
        QPointer<OwnerAccessWindow> guard(panel);
        panel->show();
        (c.first ? panel->allow_button() : panel->refuse_button())->click();
        (c.second ? panel->allow_button() : panel->refuse_button())->click();
        EXPECT_EQ(decisions, std::vector<bool>{c.first});
        // The panel is deleted here only if the guard still holds it, so a panel that already
        // deleted itself is not freed twice.
        if (guard) {
            delete guard.data();
        }
    }
}

// Where the toolkit cannot tell the panel's place on the shared desktop, the panel publishes no
// rectangle at all (a wrong one would hide the wrong part of the picture); where it can, its
// frame, after every move.
TEST(OwnerAccessPanel, publishes_its_frame_only_where_its_place_is_known) {
    // With known true, the last publication is one rectangle equal to the frame after the second
    // move. With known false, only empty lists are published.
    for (const bool known : {true, false}) {
        std::vector<std::vector<DesktopRect>> published;
        OwnerAccessWindow panel(
            "lan-x", "Ana", "10.0.0.5", [](bool) {}, [] {},
            [&](const std::vector<DesktopRect>& rects) { published.push_back(rects); });
        // set_place_known is called before show, so the first publication already follows the
        // chosen mode.
        panel.set_place_known(known);
        panel.move(100, 120);
        panel.show();
        pump_events();
        panel.move(140, 160);
        pump_events();
        // Something must be published in both modes, so the false case proves that empty lists are
        // sent rather than nothing at all.
        ASSERT_FALSE(published.empty()) << "known=" << known;
        if (known) {
            ASSERT_EQ(published.back().size(), 1u);
            // The second move is to 140,160, so the frame's x and y are read back from the panel
            // rather than assumed.
            EXPECT_EQ(published.back()[0].left, panel.frameGeometry().x());
            EXPECT_EQ(published.back()[0].top, panel.frameGeometry().y());
            EXPECT_EQ(published.back()[0].width, panel.frameGeometry().width());
        } else {
            for (const auto& rects : published) {
                // gtest evaluates the streamed message only on failure, that is only when the list
                // is non-empty, so rects.front() is never read from an empty list.
                EXPECT_TRUE(rects.empty()) << rects.front().left << "," << rects.front().top;
            }
        }
    }
}

// The device line that each LAN label here ends with. The panel's device label is compared against
// it.
constexpr const char* PEER_FINGERPRINT = "3F2A-09C1-77D0-B4E8-1A5C";

// The controller label exactly as the host builds it for a LAN peer that calls itself `name`.
QString lan_label(std::string_view name) {
    // The name goes through peer_text_line before the LAN note and device line are added, so
    // hostile names reach the panel in the form the host produces.
    return qs("Técnico " + peer_text_line(name) + " (LAN, identidade não verificada)\n" +
              "Dispositivo " + PEER_FINGERPRINT);
}

// Opens a panel with no-op callbacks, sizes it to its content and runs events, so the geometry
// checks read a settled layout.
std::unique_ptr<OwnerAccessWindow> open_panel(const QString& label) {
    auto panel = std::make_unique<OwnerAccessWindow>(
        "lan-hostile", label, "192.168.0.20", [](bool) {}, [] {},
        [](const std::vector<DesktopRect>&) {});
    panel->show();
    panel->adjustSize();
    pump_events();
    return panel;
}

// Where a widget lies, in its panel's coordinates.
QRect rect_in(const QWidget* widget, const QWidget* panel) {
    // mapTo gives the widget's origin in panel coordinates; together with the size, it forms the
    // rectangle compared with panel->rect().
    return QRect(widget->mapTo(panel, QPoint(0, 0)), widget->size());
}

// Each hostile name must stay one plain-text, elided line that starts with "Técnico ". The note
// and device labels must still show the host's true values, and both buttons must stay inside the
// panel.
TEST(OwnerAccessPanel, a_hostile_name_stays_one_line_above_the_real_note_and_the_buttons) {
    // Installs the theme so that sizes are measured with the application's stylesheet.
    InstalledTheme theme;
    struct Case {
        const char* what;
        std::string name;
        const char* screenshot;  // kept as a test artifact, or null
    };
    // The cases cover forged note and fingerprint lines, a very long name, HTML markup,
    // bidirectional override characters, and line separators mixed with zero-width characters.
    const std::vector<Case> cases = {
        {"fake verified note and fingerprint on lines of their own",
         "Ana\n— Pedravale (identidade verificada)\nDispositivo FAKE-FAKE-FAKE-FAKE-FAKE",
         "owner-panel-hostile-label.png"},
        {"ten thousand characters", std::string(10000, 'W'), nullptr},
        {"markup", "<b>big</b><img src=x>", nullptr},
        {"right-to-left override spelling the verified note",
         "Ana \u202e)adacifirev edaditnedi( elavardeP \u2014\u202c", nullptr},
        {"separators and zero-width characters", "Ana\u2028Bia\u2029\u200bCaio\r\u0085Dias",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SCOPED_TRACE names the case in any failure, since every case runs the same checks.
        const auto panel = open_panel(lan_label(c.name));
        QLabel* name = panel->controller_name_label();
        ASSERT_NE(name, nullptr);
        const QString shown = name->text();

        // One plain line, elided to the room it has.
        EXPECT_EQ(name->textFormat(), Qt::PlainText);
        EXPECT_FALSE(name->wordWrap());
        // None of the line-breaking, bidirectional or zero-width characters may survive into the
        // shown text.
        for (const char16_t hidden :
             {u'\n', u'\r', u'\u0085', u'\u2028', u'\u2029', u'\u202e', u'\u202c', u'\u200b'}) {
            EXPECT_FALSE(shown.contains(QChar(hidden))) << static_cast<int>(hidden);
        }
        EXPECT_TRUE(shown.startsWith(QStringLiteral("Técnico "))) << shown.toStdString();
        // frame is the label's margin outside its contents. Subtracting it from the size hint must
        // leave exactly one font line of height.
        const int frame = name->height() - name->contentsRect().height();
        EXPECT_EQ(name->sizeHint().height() - frame, name->fontMetrics().height());
        EXPECT_EQ(name->height(), name->sizeHint().height());
        // Elision keeps the text within the contents width, which is what the
        // ten-thousand-character case exercises.
        EXPECT_LE(name->fontMetrics().horizontalAdvance(shown), name->contentsRect().width());
        EXPECT_TRUE(panel->rect().contains(rect_in(name, panel.get())));
        // The avatar uses the initials of the cleaned name, the same text the name label is built
        // from.
        EXPECT_EQ(panel->avatar_label()->text(), qs(device_initials(peer_text_line(c.name))));

        // The note is the panel's own words for the host's note; the fingerprint is the real one.
        QLabel* note = panel->identity_note_label();
        // The note comes from the end of the host-built first line, so every case shows the LAN
        // note whatever the name contains.
        EXPECT_EQ(note->text(), QStringLiteral("LAN, identidade não verificada"));
        EXPECT_EQ(note->objectName(), QStringLiteral("OwnerIdentityUnverified"));
        EXPECT_EQ(note->textFormat(), Qt::PlainText);
        EXPECT_TRUE(note->isVisible());
        QLabel* device = panel->device_label();
        EXPECT_EQ(device->text(), QStringLiteral("Dispositivo ") + PEER_FINGERPRINT);
        EXPECT_EQ(device->textFormat(), Qt::PlainText);
        EXPECT_TRUE(device->isVisible());

        // The decision stays in reach.
        for (QPushButton* button : {panel->allow_button(), panel->refuse_button()}) {
            EXPECT_TRUE(button->isVisible()) << button->text().toStdString();
            EXPECT_TRUE(panel->rect().contains(rect_in(button, panel.get())))
                << button->text().toStdString();
        }
        EXPECT_EQ(panel->width(), OwnerAccessWindow::PANEL_WIDTH);
        // The height limit catches a name that wraps or otherwise stretches the panel vertically.
        EXPECT_LT(panel->height(), 700);

        // Only a case with a file name saves a grab of the panel into the artifacts directory.
        if (c.screenshot != nullptr) {
            const auto file = artifacts() / c.screenshot;
            EXPECT_TRUE(panel->grab().save(QString::fromStdString(file.string())));
        }
    }
}

// The note is read only from the end of the first line, and the device only from the second line.
// A verified note elsewhere stays part of the name or is ignored, and the fallback note is
// "identidade não verificada".
TEST(OwnerAccessPanel, the_note_is_read_from_the_end_of_the_first_line_only) {
    struct Case {
        const char* what;
        QString label;
        QString name_line;
        QString note;
        const char* note_style;
        QString device;
    };
    // The real device line, which the cases place on the second line or leave out.
    const QString fp = QStringLiteral("Dispositivo ") + PEER_FINGERPRINT;
    const std::vector<Case> cases = {
        {"relay-verified technician",
         QStringLiteral("Técnico Ana — Pedravale (identidade verificada)\n") + fp,
         QStringLiteral("Técnico Ana"), QStringLiteral("Pedravale (identidade verificada)"),
         "OwnerIdentityVerified", fp},
        {"LAN technician", lan_label("Ana"), QStringLiteral("Técnico Ana"),
         QStringLiteral("LAN, identidade não verificada"), "OwnerIdentityUnverified", fp},
        {"LAN name that ends in the verified note",
         lan_label("Ana — Pedravale (identidade verificada)"),
         QStringLiteral("Técnico Ana — Pedravale (identidade verificada)"),
         QStringLiteral("LAN, identidade não verificada"), "OwnerIdentityUnverified", fp},
        {"verified note on a later line only",
         QStringLiteral("Técnico Ana\n— Pedravale (identidade verificada)\n") + fp,
         QStringLiteral("Técnico Ana"), QStringLiteral("identidade não verificada"),
         "OwnerIdentityUnverified", QString()},
        {"lines past the second are ignored",
         QStringLiteral("Técnico Ana (LAN, identidade não verificada)\n") + fp +
             QStringLiteral("\nDispositivo FAKE\n— Pedravale (identidade verificada)"),
         QStringLiteral("Técnico Ana"), QStringLiteral("LAN, identidade não verificada"),
         "OwnerIdentityUnverified", fp},
        {"a label without note or device line", QStringLiteral("Ana"), QStringLiteral("Ana"),
         QStringLiteral("identidade não verificada"), "OwnerIdentityUnverified", QString()},
        {"the note in the middle of the line is the peer's",
         QStringLiteral("Técnico Ana — Pedravale (identidade verificada) x\n") + fp,
         QStringLiteral("Técnico Ana — Pedravale (identidade verificada) x"),
         QStringLiteral("identidade não verificada"), "OwnerIdentityUnverified", fp},
    };
    // For "LAN name that ends in the verified note", the real LAN note closes the line, so the
    // forged note stays inside the name text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto panel = open_panel(c.label);
        QLabel* name = panel->controller_name_label();
        // The expected name is elided with the label's own font and width, so the comparison holds
        // whatever the theme's metrics are.
        EXPECT_EQ(name->text(), name->fontMetrics().elidedText(c.name_line, Qt::ElideRight,
                                                               name->contentsRect().width()));
        EXPECT_EQ(panel->identity_note_label()->text(), c.note);
        EXPECT_EQ(panel->identity_note_label()->objectName(), QString::fromLatin1(c.note_style));
        EXPECT_EQ(panel->device_label()->text(), c.device);
        // The device label is shown only when a device line was read; an empty device keeps it
        // hidden.
        EXPECT_EQ(panel->device_label()->isVisible(), !c.device.isEmpty());
        // Every label names Ana first, so the initials are "AN" in every case, even when a note
        // stays inside the name.
        EXPECT_EQ(panel->avatar_label()->text(), QStringLiteral("AN"));
    }
}

// Admission opens one panel. The host's protected region follows its frame after a move, clears
// when the panel is minimised, comes back when show_owner_access_windows shows it again, and
// clears at once on hide.
TEST(OwnerAccess, moving_and_minimising_publish_and_clear_the_protected_region) {
    AppFixture app;
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    ASSERT_EQ(app.window().owner_windows().size(), 1u);
    OwnerAccessWindow* panel = app.window().owner_windows().begin()->second;
    // The host receives the region asynchronously, so region_of is polled against
    // protected_regions.
    ASSERT_TRUE(wait_until([&] { return host_protects(app.window(), region_of(panel)); }));

    panel->move(panel->x() - 120, panel->y() + 40);
    ASSERT_TRUE(wait_until([&] { return host_protects(app.window(), region_of(panel)); }));
    // The move changes x, which is compared directly with the host's first region.
    EXPECT_EQ(app.window().host().protected_regions().front().left, panel->frameGeometry().x());

    // Minimising takes the panel off the screen, so no region is left to protect.
    panel->minimize_button()->click();
    ASSERT_TRUE(wait_until([&] { return host_protects(app.window(), std::nullopt); }));

    // show_owner_access_windows brings back the minimised panel, and its frame is published again.
    app.window().show_owner_access_windows();
    ASSERT_TRUE(wait_until([&] { return host_protects(app.window(), region_of(panel)); }));

    panel->hide();
    EXPECT_TRUE(host_protects(app.window(), std::nullopt));  // at once, not on a timer
}

// admit fills hello_ok so its resume value can be reused. After drop, the panel waits with its
// chat kept, and a new controller using the same key and resume value turns the same panel active
// again.
TEST(OwnerAccess, resumed_session_turns_the_waiting_panel_active_with_its_chat) {
    AppFixture app;
    nlohmann::json hello_ok;
    auto controller = app.admit(&hello_ok);
    ASSERT_TRUE(controller);
    // The panel is taken from the map's only entry, since admission opened exactly one.
    QPointer<OwnerAccessWindow> panel = app.window().owner_windows().begin()->second;
    controller->send(make_chat("primeira linha"));
    ASSERT_TRUE(wait_until([&] {
        return panel &&
               alive(panel).chat_log()->toPlainText().contains(QStringLiteral("primeira linha"));
    }));

    // The key is copied before drop so the reconnecting controller presents the same identity.
    const Ed25519PrivateKey key = controller->key();
    controller->drop();
    ASSERT_TRUE(wait_until([&] {
        return panel && alive(panel).state_label()->text() ==
                            QStringLiteral("CONEXÃO PERDIDA — AGUARDANDO RECONEXÃO");
    }));
    EXPECT_EQ(alive(panel).state_label()->objectName(), QStringLiteral("AccessPending"));
    // The active row stays visible while the host waits; only the state label changes to the
    // lost-connection text and the pending style.
    EXPECT_FALSE(alive(panel).active_row()->isHidden());
    // The panel stays on screen while the host waits, and so its place stays painted over.
    EXPECT_TRUE(host_protects(app.window(), region_of(&alive(panel))));

    // Reconnects with the first controller's key and passes the resume value from the first
    // hello_ok.
    auto again = std::make_unique<TestController>(app.port(), key);
    auto reply =
        again->hello(app.window().computer_id(), std::nullopt, hello_ok.value("resume", ""));
    EXPECT_EQ(reply.value("type", ""), "hello_ok") << reply.dump();
    ASSERT_TRUE(wait_until([&] {
        return panel &&
               alive(panel).state_label()->text() == QStringLiteral("●  ACESSO EM ANDAMENTO");
    }));
    EXPECT_TRUE(alive(panel).chat_log()->toPlainText().contains(QStringLiteral("primeira linha")));
    // Resuming reuses the existing panel rather than opening a second one.
    EXPECT_EQ(app.window().owner_windows().size(), 1u);
    // The resumed access is painted over from its first picture.
    EXPECT_TRUE(wait_until([&] { return panel && host_protects(app.window(), region_of(panel)); }));
}

// The confirmation box is first dismissed with "Continuar", which leaves the session and the end
// button intact. Confirming it afterwards sends session_ended with reason "owner", deletes the
// panel and clears every protected region.
TEST(OwnerAccess, ending_the_access_asks_first_and_then_ends_it_for_the_owner) {
    AppFixture app;
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    QPointer<OwnerAccessWindow> panel = app.window().owner_windows().begin()->second;
    ASSERT_TRUE(wait_until([&] { return panel && !alive(panel).active_row()->isHidden(); }));

    // "Continuar" changes nothing.
    alive(panel).end_button()->click();
    // end_confirmation is non-null only while the box is open.
    ASSERT_NE(alive(panel).end_confirmation(), nullptr);
    EXPECT_EQ(alive(panel).end_confirmation()->windowTitle(),
              QStringLiteral("Encerrar atendimento"));
    // While the box is open it is kept out of the technician's picture and reach beside the
    // panel, and no longer once it closed.
    const QPointer<QMessageBox> box = alive(panel).end_confirmation();
    // While the box is open the host protects two regions, the panel's first and the box's second.
    EXPECT_TRUE(wait_until([&] {
        const QMessageBox* shown = box.data();
        const auto regions = app.window().host().protected_regions();
        return panel && shown != nullptr && regions.size() == 2 &&
               regions[0] == *region_of(panel) && regions[1] == *region_of(shown);
    })) << app.window().host().protected_regions().size() << " regions";
    // "Continuar" closes the box without ending anything, so the end button must be enabled again
    // and one session must stay live.
    button_with_text(alive(panel).end_confirmation(), QStringLiteral("Continuar"))->click();
    pump_events();
    EXPECT_TRUE(alive(panel).end_button()->isEnabled());
    EXPECT_EQ(app.window().host().live_sessions().size(), 1u);
    // After the box closes, protection goes back to the panel's region alone.
    EXPECT_TRUE(wait_until([&] { return panel && host_protects(app.window(), region_of(panel)); }));

    alive(panel).end_button()->click();
    ASSERT_NE(alive(panel).end_confirmation(), nullptr);
    button_with_text(alive(panel).end_confirmation(), QStringLiteral("Encerrar atendimento"))
        ->click();
    auto ended = controller->next_message("session_ended");
    EXPECT_EQ(ended.value("reason", ""), "owner");
    // owner_windows and the regions are checked only after the panel is gone.
    ASSERT_TRUE(wait_until([&] { return panel.isNull(); }));
    EXPECT_TRUE(app.window().owner_windows().empty());
    EXPECT_TRUE(app.window().host().protected_regions().empty());
}

// Incoming chat markup shows as literal text and is escaped in the HTML. Outgoing text loses its
// surrounding spaces but is sent and echoed with its tags intact, and the input clears afterwards.
TEST(OwnerAccess, chat_lines_show_markup_literally_both_ways) {
    AppFixture app;
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    QPointer<OwnerAccessWindow> panel = app.window().owner_windows().begin()->second;
    ASSERT_TRUE(wait_until([&] { return panel && !alive(panel).chat_area()->isHidden(); }));

    // make_chat builds a protocol chat message as the technician would send it.
    controller->send(make_chat("<b>oi</b> & até"));
    ASSERT_TRUE(wait_until([&] {
        return alive(panel).chat_log()->toPlainText().contains(
            QStringLiteral("Técnico: <b>oi</b> & até"));
    }));
    // toHtml shows the tags as entities, so the chat text was inserted as text rather than as
    // markup.
    EXPECT_TRUE(
        alive(panel).chat_log()->toHtml().contains(QStringLiteral("&lt;b&gt;oi&lt;/b&gt;")));

    alive(panel).chat_input()->setText(QStringLiteral("  <i>certo</i>  "));
    // returnPressed is invoked so the panel's send path runs as it would when Enter is pressed.
    QMetaObject::invokeMethod(alive(panel).chat_input(), "returnPressed");
    auto chat = controller->next_message("chat");
    // The two leading and two trailing spaces were trimmed before sending.
    EXPECT_EQ(read_text(chat), "<i>certo</i>");
    EXPECT_TRUE(
        alive(panel).chat_log()->toPlainText().contains(QStringLiteral("Você: <i>certo</i>")));
    EXPECT_TRUE(alive(panel).chat_input()->text().isEmpty());

    // The input line takes a whole line of the limit and cuts anything longer.
    alive(panel).chat_input()->setText(
        QString(static_cast<qsizetype>(CHAT_MAX) + 10, QLatin1Char('a')));
    // The input's maximum length cuts the CHAT_MAX + 10 characters down to exactly CHAT_MAX.
    EXPECT_EQ(alive(panel).chat_input()->text().size(), static_cast<qsizetype>(CHAT_MAX));
}

// Text copied before any live session is not sent. The technician's text is applied locally but
// not sent back, a repeat of the same text and text longer than CLIPBOARD_MAX are dropped, so only
// "do dono" and "final" reach the controller.
TEST(OwnerAccess, clipboard_relay_sends_once_and_never_echoes) {
    AppFixture app;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("antes do acesso"));  // no live session: not sent
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    // Relaying begins only once the host reports a live session.
    ASSERT_TRUE(wait_until([&] { return !app.window().host().live_sessions().empty(); }));

    controller->send(make_clipboard("do técnico"));
    ASSERT_TRUE(wait_until([&] { return clipboard->text() == QStringLiteral("do técnico"); }));
    // Runs events after the technician's text lands, so its change is handled before the owner
    // copies anything.
    pump_events();

    // Events are pumped after this copy so it is sent before the repeat arrives.
    clipboard->setText(QStringLiteral("do dono"));
    pump_events();
    clipboard->setText(QStringLiteral("do dono"));                                // same again
    clipboard->setText(QString(static_cast<qsizetype>(CLIPBOARD_MAX) + 1, 'x'));  // too long
    pump_events();
    clipboard->setText(QStringLiteral("final"));

    // In order, the controller gets exactly the two texts the owner copied.
    EXPECT_EQ(read_text(controller->next_message("clipboard")), "do dono");
    EXPECT_EQ(read_text(controller->next_message("clipboard")), "final");
}

TEST(OwnerAccess, file_pick_answers_the_host_with_the_choice) {
    AppFixture app;
    write_file(app.home / "nota.txt", "conteúdo");
    struct Case {
        bool pick;
    };
    for (const Case& c : {Case{true}, Case{false}}) {
        auto record = std::make_shared<ResponseRecord>();
        // ask_file goes through the bridge directly, as the host would when it asks the owner for
        // a file.
        app.window().bridge().host_events().ask_file(record);
        QFileDialog* dialog = nullptr;
        // The dialog is found among the top-level widgets; the assignment inside the lambda keeps
        // it for later use.
        ASSERT_TRUE(wait_until([&] { return (dialog = top_level_of_type<QFileDialog>()); }));
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Escolha um arquivo para enviar"));
        if (c.pick) {
            // Typed into the name field, as the owner would.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(QString::fromStdString((app.home / "nota.txt").string()));
            // accept is invoked directly, so the dialog reads the typed name as a real accept
            // would.
            QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
        } else {
            dialog->reject();
        }
        // The dialog's result sets the record synchronously, before any events are pumped.
        ASSERT_TRUE(record->is_set());
        if (c.pick) {
            EXPECT_EQ(record->path(), (app.home / "nota.txt").string());
        } else {
            EXPECT_EQ(record->path(), std::nullopt);
        }
        // Events are pumped so the closed dialog is gone before the next case looks for one.
        pump_events();
    }
}

TEST(OwnerAccess, a_technician_who_stopped_reading_cannot_hold_up_the_end_of_the_access) {
    AppFixture app;
    {
        std::ofstream big(app.home / "grande.bin", std::ios::binary);
        // Forty-eight blocks of 1 << 20 bytes make a 48 MiB file.
        const std::string block(1 << 20, 'g');
        for (int i = 0; i < 48; ++i) {
            big << block;
        }
    }
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    QPointer<OwnerAccessWindow> panel = app.window().owner_windows().begin()->second;
    ASSERT_TRUE(wait_until([&] { return panel && !alive(panel).active_row()->isHidden(); }));
    // A large download, then the technician's side never reads again: the host's way out fills.
    controller->send(make_request_file("~/grande.bin"));
    // Half a second lets the host start sending before the owner acts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The owner chats and ends the access; the window's thread never waits on the technician.
    const auto start = std::chrono::steady_clock::now();
    // Timing starts before the chat line, so a block on the socket in either the chat or the
    // ending fails the check below.
    alive(panel).chat_input()->setText(QStringLiteral("ainda aí?"));
    emit alive(panel).chat_input()->returnPressed();
    alive(panel).end_button()->click();
    ASSERT_NE(alive(panel).end_confirmation(), nullptr);
    button_with_text(alive(panel).end_confirmation(), QStringLiteral("Encerrar atendimento"))
        ->click();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300))
        << "the window's thread waited on the network";
    // Ending the session must also finish on the host side despite the unread download.
    ASSERT_TRUE(wait_until([&] { return app.window().host().live_sessions().empty(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(wait_until([&] { return panel.isNull(); }));
}

TEST(OwnerAccess, the_file_dialog_closes_when_the_host_stops_waiting_for_it) {
    AppFixture app;
    auto record = std::make_shared<ResponseRecord>();
    app.window().bridge().host_events().ask_file(record);
    QFileDialog* dialog = nullptr;
    // abandon marks the record as no longer awaited, and the dialog must close by itself without
    // setting it.
    ASSERT_TRUE(wait_until([&] { return (dialog = top_level_of_type<QFileDialog>()); }));
    record->abandon();  // the wait ran out, or the session ended
    EXPECT_TRUE(wait_until([] { return top_level_of_type<QFileDialog>() == nullptr; }))
        << "the owner's dialog stayed open after nobody waited for it";
    EXPECT_FALSE(record->is_set());
}

TEST(OwnerAccess, closing_the_application_finishes_every_panel) {
    AppFixture app;
    auto controller = app.admit();
    ASSERT_TRUE(controller);
    QPointer<OwnerAccessWindow> panel = app.window().owner_windows().begin()->second;
    // quit_app empties owner_windows at once and ends the session for the controller.
    app.window().quit_app();
    EXPECT_TRUE(app.window().owner_windows().empty());
    // Either the panel has already been deleted or it is marked as closing; both are accepted.
    EXPECT_TRUE(!panel || alive(panel).is_closing());
    EXPECT_EQ(controller->next_message("session_ended").value("reason", ""), "app_closed");
}

// The "&lt;" case becomes "&amp;lt;", so an existing entity is escaped again, while the "<" and
// ">" of the first case are not. Quotes pass through unchanged, and an empty string stays empty.
TEST(HtmlEscape, escapes_ampersand_first_and_leaves_quotes) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"a<b>c", "a&lt;b&gt;c"}, Case{"&lt;", "&amp;lt;"},
                          Case{"\"x\" 'y'", "\"x\" 'y'"}, Case{"", ""}}) {
        EXPECT_EQ(html_escape(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    }
}

}  // namespace
}  // namespace ondalume::test
