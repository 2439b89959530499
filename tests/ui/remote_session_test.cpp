// The session panel against a real HostService on 127.0.0.1 with a virtual desktop: what the
// technician sees and what reaches the host.

#include <algorithm>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QUrl>

#include "app/controller/widgets/remote_screen.hpp"
#include "app/controller/widgets/remote_session.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "tests/controller/controller_support.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/ui/remote_widgets_support.hpp"

namespace ondalume::test {
namespace {

class RemoteSessionTest : public ::testing::Test {
protected:
    void SetUp() override { clear_settings(); }
    TempDir home;  // the technician's home folder
};

bool has_picture(const RemoteSession& session) {
    return !session.last_image().isNull();
}

std::vector<QPushButton*> monitor_buttons(const RemoteSession& session) {
    std::vector<QPushButton*> out;
    for (auto* button : session.monitor_bar()->findChildren<QPushButton*>()) {
        if (button->objectName() == "MonitorButton" && !button->isHidden()) {
            out.push_back(button);
        }
    }
    std::sort(out.begin(), out.end(), [](QPushButton* a, QPushButton* b) {
        return a->property("monitorId").toInt() < b->property("monitorId").toInt();
    });
    return out;
}

TEST_F(RemoteSessionTest, sends_the_stored_quality_after_the_first_picture) {
    // Wider than the "auto" preset's 1920 pixels: the picture grows to the native width only
    // once the host has been told "maxima".
    HostFixture host({{0, 0, 2560, 160, true}});
    store_setting("view/quality", "maxima");
    auto session = open_session(host.port(), host.id(), host.pin(), home);
    QSignalSpy previews(session.get(), &RemoteSession::previewReady);
    QSignalSpy states(session.get(), &RemoteSession::stateChanged);

    ASSERT_TRUE(wait_until([&] { return has_picture(*session); }));
    EXPECT_EQ(session->state(), "connected");
    EXPECT_EQ(session->title_text(), "●  mesa-recepcao  •  127.0.0.1");
    EXPECT_EQ(session->status_text(), "Conectado • arraste arquivos sobre a tela para enviar");
    EXPECT_TRUE(session->send_button()->isEnabled());
    ASSERT_TRUE(wait_until([&] { return session->last_image().width() == 2560; }));

    ASSERT_EQ(previews.count(), 1);
    EXPECT_EQ(previews[0][0].toString(), QString::fromStdString(host.id()));
    EXPECT_EQ(previews[0][1].value<QImage>().width(), 1920);  // the first picture, before
    EXPECT_EQ(states.count(), 1);
    EXPECT_EQ(session->engine().quality_preset(), "maxima");
}

TEST_F(RemoteSessionTest, quality_chosen_before_connecting_is_stored_and_sent_later) {
    HostFixture host({{0, 0, 2560, 160, true}});
    auto session = open_session(host.port(), host.id(), host.pin(), home);
    session->set_quality_preset("maxima");  // still connecting: nothing can go out yet
    EXPECT_EQ(stored_setting("view/quality"), "maxima");
    ASSERT_TRUE(wait_until([&] { return session->last_image().width() == 2560; }));

    // An unknown stored value reads as "auto" at the next session.
    store_setting("view/quality", "baixa");
    auto next = open_session(host.port(), host.id(), host.pin(), home);
    EXPECT_EQ(next->engine().quality_preset(), "auto");
}

TEST_F(RemoteSessionTest, view_mode_is_stored_and_places_the_picture) {
    HostFixture host;  // 640 × 400
    auto session = open_session(host.port(), host.id(), host.pin(), home);
    ASSERT_TRUE(wait_until([&] { return has_picture(*session); }));
    RemoteScreen* screen = session->screen();
    const auto rect = [&] { return screen->draw_rect().value_or(QRect()); };

    // "fit": the whole picture, its aspect ratio kept, touching two sides of the view.
    EXPECT_EQ(session->view_mode(), "fit");
    const QRect fit = rect();
    EXPECT_TRUE(QRect(QPoint(), screen->size()).contains(fit));
    EXPECT_NEAR(double(fit.width()) / fit.height(), 1.6, 0.01);
    EXPECT_TRUE(fit.width() == screen->width() || fit.height() == screen->height());
    EXPECT_EQ(screen->remote_width(), 640);

    session->set_view_mode("stretch");
    EXPECT_EQ(stored_setting("view/mode"), "stretch");
    EXPECT_EQ(rect(), QRect(QPoint(), screen->size()));

    session->set_view_mode("real");
    EXPECT_EQ(rect().size(), QSize(640, 400));
    EXPECT_GE(screen->width(), 640);

    // The choice holds for the next session.
    auto next = open_session(host.port(), host.id(), host.pin(), home);
    EXPECT_EQ(next->view_mode(), "real");
}

TEST_F(RemoteSessionTest, monitor_bar_shows_for_more_than_one_monitor) {
    const struct {
        const char* name;
        std::vector<MonitorGeometry> monitors;
        std::vector<QString> texts;
        std::vector<QString> tips;
    } cases[] = {
        {"one monitor", {{0, 0, 640, 400, true}}, {"Tela 1"}, {"640 × 400 • principal"}},
        {"two monitors",
         {{0, 0, 640, 400, true}, {640, 0, 800, 600, false}},
         {"Tela 1", "Tela 2"},
         {"640 × 400 • principal", "800 × 600"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostFixture host(c.monitors);
        auto session = open_session(host.port(), host.id(), host.pin(), home);
        ASSERT_TRUE(wait_until([&] {
            return has_picture(*session) && monitor_buttons(*session).size() == c.texts.size();
        }));
        const auto buttons = monitor_buttons(*session);
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            EXPECT_EQ(buttons[i]->text(), c.texts[i]);
            EXPECT_EQ(buttons[i]->toolTip(), c.tips[i]);
            EXPECT_EQ(buttons[i]->isChecked(), i == 0);
        }
        const bool several = c.texts.size() > 1;
        EXPECT_EQ(session->monitor_bar()->isVisible(), several);
        EXPECT_EQ(session->overlay_monitors()->count(), static_cast<int>(c.texts.size()));
        EXPECT_EQ(session->overlay_monitors()->isVisibleTo(session->overlay()), several);
        if (!several) {
            continue;
        }

        // Choosing the second monitor: the host answers and streams it at its own size.
        buttons[1]->click();
        EXPECT_EQ(session->status_text(), "Alterando para Tela 2…");
        ASSERT_TRUE(wait_until([&] { return session->last_image().size() == QSize(800, 600); }));
        const auto after = monitor_buttons(*session);
        ASSERT_EQ(after.size(), 2u);
        EXPECT_FALSE(after[0]->isChecked());
        EXPECT_TRUE(after[1]->isChecked());
        EXPECT_EQ(session->overlay_monitors()->currentData().toInt(), 2);
        EXPECT_EQ(session->screen()->remote_width(), 800);
    }
}

TEST_F(RemoteSessionTest, counts_chat_lines_that_arrive_while_the_chat_is_hidden) {
    HostFixture host;
    auto session = open_session(host.port(), host.id(), host.pin(), home);
    ASSERT_TRUE(wait_until([&] { return session->state() == "connected"; }));
    QPushButton* toggle = session->chat_toggle();

    for (const char* line : {"bom dia", "  <b>a & b</b>  ", "pronto"}) {
        host.host().broadcast(make_chat(line));
    }
    ASSERT_TRUE(wait_until([&] { return session->chat_unread() == 3; }));
    EXPECT_EQ(toggle->text(), "Chat (3)");
    EXPECT_EQ(toggle->property("unread").toString(), "true");
    EXPECT_TRUE(session->chat_log()->toPlainText().contains("Cliente: <b>a & b</b>"));

    toggle->click();
    EXPECT_EQ(session->chat_unread(), 0);
    EXPECT_EQ(toggle->text(), "Chat");
    EXPECT_EQ(toggle->property("unread").toString(), "false");
    EXPECT_TRUE(session->chat_panel()->isVisible());

    // Sending logs the line as the technician's and the host's user receives it.
    session->chat_input()->setText("  vou reiniciar  ");
    QTest::keyClick(session->chat_input(), Qt::Key_Return);
    ASSERT_TRUE(host.events.wait_for("chat_received"));
    EXPECT_EQ(host.events.named("chat_received")[0].args[1], "vou reiniciar");
    EXPECT_TRUE(session->chat_log()->toPlainText().contains("Você: vou reiniciar"));
    EXPECT_TRUE(session->chat_input()->text().isEmpty());

    // A compact tile hides the chat even with the toggle on, so lines count again.
    session->set_compact_mode(true);
    EXPECT_FALSE(session->chat_panel()->isVisible());
    host.host().broadcast(make_chat("mais uma"));
    ASSERT_TRUE(wait_until([&] { return session->chat_unread() == 1; }));
    EXPECT_EQ(toggle->text(), "Chat (1)");
}

// In a tile of the split view the chat cannot open: its toggle is not offered, switching it on
// there reads nothing, and the lines stay unread until the session has its tab again.
TEST_F(RemoteSessionTest, split_tile_offers_no_chat_and_keeps_its_unread_lines) {
    HostFixture host;
    auto session = open_session(host.port(), host.id(), host.pin(), home);
    ASSERT_TRUE(wait_until([&] { return session->state() == "connected"; }));
    QPushButton* toggle = session->chat_toggle();
    struct Case {
        bool toggled_before;  // the chat was open in the tab before the split
        int unread_after;     // unread lines once the tab is back
    };
    for (const Case c : {Case{false, 2}, Case{true, 0}}) {
        SCOPED_TRACE(c.toggled_before ? "chat open before" : "chat closed before");
        toggle->setChecked(c.toggled_before);
        session->set_compact_mode(true);
        EXPECT_TRUE(toggle->isHidden());
        for (const char* line : {"um", "dois"}) {
            host.host().broadcast(make_chat(line));
        }
        ASSERT_TRUE(wait_until([&] { return session->chat_unread() == 2; }));
        toggle->setChecked(true);  // whatever turns it on (the overlay's button, a shortcut)
        EXPECT_EQ(session->chat_unread(), 2);
        EXPECT_EQ(toggle->text(), "Chat (2)");
        EXPECT_FALSE(session->chat_panel()->isVisible());

        toggle->setChecked(c.toggled_before);
        session->set_compact_mode(false);
        EXPECT_TRUE(toggle->isVisible());
        EXPECT_EQ(session->chat_unread(), c.unread_after);
        EXPECT_EQ(session->chat_panel()->isVisible(), c.toggled_before);
        toggle->setChecked(true);  // read in the tab
        EXPECT_EQ(session->chat_unread(), 0);
        toggle->setChecked(false);
    }
}

// A file dropped on a tile of the split view (where the status line is folded away) shows its
// name and percent in the tile while it goes, and the session's own words when it ends.
TEST_F(RemoteSessionTest, split_tile_tells_a_dropped_files_progress_and_its_end) {
    HostFixture host;
    auto session = open_session(host.port(), host.id(), host.pin(), home);
    ASSERT_TRUE(wait_until([&] { return session->state() == "connected"; }));
    session->set_compact_mode(true);
    EXPECT_FALSE(session->progress_bar()->parentWidget()->isVisible());
    EXPECT_TRUE(session->transfer_line()->isHidden());

    TempDir local;
    const auto file = local / "planilha.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(48 * 1024 * 1024, 'x');  // long enough to be seen under way
    }
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    RemoteScreen* screen = session->screen();
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(screen, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(screen, &drop);

    // Under way: the session's "Enviando …" with the percent. Over: its last words stay (the
    // batch's end, or the computer's receipt when it came after).
    const std::regex under_way(R"(Enviando planilha\.bin \(1/1\)….*  \d{1,3} %)");
    const std::regex with_percent(R"(.*  \d{1,3} %)");
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = session->transfer_text().toStdString();
            if (!text.empty() && (seen.empty() || seen.back() != text)) {
                seen.push_back(text);
            }
            return !text.empty() && !std::regex_match(text, with_percent);
        },
        60s))
        << (seen.empty() ? std::string("nothing shown") : seen.back());
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& text) {
        return std::regex_match(text, under_way);
    })) << seen.front();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& text) {
        return text.rfind("1 arquivo(s) enviado(s).", 0) == 0;
    }));
    const QString last = session->transfer_text();
    EXPECT_TRUE(last == "1 arquivo(s) enviado(s)." || last == "Arquivo enviado: planilha.bin")
        << last.toStdString();
    EXPECT_TRUE(session->transfer_line()->isVisible());
    EXPECT_EQ(session->transfer_line()->toolTip(), last);
    // The tab's own status line says the same once the session leaves the split view; the
    // tile's line is not shown there.
    session->set_compact_mode(false);
    EXPECT_TRUE(session->transfer_line()->isHidden());
    EXPECT_EQ(session->status_text(), session->transfer_text());
    session->set_compact_mode(true);

    // A file over the size limit fails with the session's own words, which stay in the tile for
    // a while and then leave it.
    const auto large = local / "imagem.iso";
    { std::ofstream out(large, std::ios::binary); }
    std::filesystem::resize_file(large, static_cast<std::uintmax_t>(MAX_FILE_SIZE) + 1);  // sparse
    session->send_files({QString::fromStdString(large.string())});
    ASSERT_TRUE(wait_until([&] {
        return session->transfer_text().startsWith(QString::fromUtf8(STATUS_UPLOAD_FAILED));
    })) << session->transfer_text().toStdString();
    EXPECT_TRUE(session->transfer_line()->isVisible());
    EXPECT_TRUE(session->transfer_text().contains("imagem.iso"));
    ASSERT_TRUE(wait_until([&] { return session->transfer_line()->isHidden(); }, 15s));
    EXPECT_TRUE(session->transfer_text().isEmpty());
}

TEST_F(RemoteSessionTest, shows_the_reconnect_banner_while_a_dropped_session_resumes) {
    HostFixture host;
    CutProxy proxy(host.port());
    ManualClock clock;
    std::atomic<int> searches{0};
    SessionCallbacks callbacks;
    callbacks.reconnector = [&](const std::string&,
                                const CancelSignal&) -> std::optional<PeerRecord> {
        if (++searches == 1) {
            return std::nullopt;  // not found at first
        }
        return local_peer(host.port());
    };
    SessionOptions options;
    options.clock = &clock;
    auto session = open_session(proxy.port(), host.id(), host.pin(), home, callbacks, options);
    QSignalSpy states(session.get(), &RemoteSession::stateChanged);
    ASSERT_TRUE(wait_until([&] { return has_picture(*session); }));
    EXPECT_FALSE(session->reconnect_banner()->isVisible());

    proxy.cut();
    const QString searching = "Conexão perdida — reconectando… (tentativa 1)";
    ASSERT_TRUE(wait_until([&] { return session->reconnect_banner()->isVisible(); }));
    EXPECT_EQ(session->reconnect_banner()->text(), searching);
    EXPECT_EQ(session->status_text(), searching);

    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(wait_until([&] { return session->status_text() == "Reconectado"; }));
    EXPECT_FALSE(session->reconnect_banner()->isVisible());
    EXPECT_EQ(searches.load(), 2);
    EXPECT_EQ(session->state(), "connected");
    EXPECT_EQ(states.count(), 1);  // the resume is no second "connected"
    EXPECT_TRUE(session->engine().connected());
}

TEST_F(RemoteSessionTest, clipboard_echo_is_suppressed_per_session) {
    HostFixture first;
    HostFixture second;
    auto a = open_session(first.port(), first.id(), first.pin(), home);
    auto b = open_session(second.port(), second.id(), second.pin(), home);
    ASSERT_TRUE(wait_until([&] { return a->clipboard_watching() && b->clipboard_watching(); }));
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto received = [](HostFixture& host) {
        std::vector<std::string> texts;
        for (const auto& record : host.events.named("clipboard_received")) {
            texts.push_back(record.args[0]);
        }
        return texts;
    };

    // Text from the first host lands on the local clipboard and goes on to the second host
    // only: the first host does not get its own text back.
    first.host().broadcast(make_clipboard("do primeiro"));
    ASSERT_TRUE(wait_until([&] { return clipboard->text() == "do primeiro"; }));
    ASSERT_TRUE(second.events.wait_for("clipboard_received"));
    EXPECT_EQ(received(second), std::vector<std::string>{"do primeiro"});

    // Copying locally reaches both; copying the same text again sends nothing new.
    clipboard->setText("copiado aqui");
    clipboard->setText("copiado aqui");
    ASSERT_TRUE(first.events.wait_for("clipboard_received"));
    clipboard->setText("outra coisa");
    ASSERT_TRUE(first.events.wait_for("clipboard_received", 2));
    ASSERT_TRUE(second.events.wait_for("clipboard_received", 3));
    EXPECT_EQ(received(first), (std::vector<std::string>{"copiado aqui", "outra coisa"}));
    EXPECT_EQ(received(second),
              (std::vector<std::string>{"do primeiro", "copiado aqui", "outra coisa"}));

    // A session whose host lacks "clipboard" would not watch; one that ended stops watching.
    a->disconnect();
    EXPECT_FALSE(a->clipboard_watching());
}

TEST_F(RemoteSessionTest, sends_at_most_one_pointer_move_per_interval) {
    HostFixture host;
    ManualClock clock;
    SessionOptions options;
    options.clock = &clock;
    auto session = open_session(host.port(), host.id(), host.pin(), home, {}, options);
    ASSERT_TRUE(wait_until([&] { return has_picture(*session); }));
    host.desktop->clear_events();
    clock.advance(std::chrono::seconds(1));  // well past any move sent while showing up
    RemoteScreen* screen = session->screen();

    const struct {
        int advance_ms;
        int x;
        bool sent;
    } moves[] = {
        {0, 10, true}, {0, 11, false}, {17, 12, false},
        {1, 13, true}, {5, 14, false}, {13, 15, true},
    };
    std::vector<InputEvent> expected;
    for (const auto& move : moves) {
        clock.advance(std::chrono::milliseconds(move.advance_ms));
        emit screen->mouseMoveRemote(move.x, 20);
        if (move.sent) {
            expected.push_back(InputEvent::move(move.x, 20));
        }
    }
    // Buttons are never held back and carry their own position.
    emit screen->mouseButtonRemote(16, 21, "left", true);
    expected.push_back(InputEvent::move(16, 21));
    expected.push_back(InputEvent::press(MouseButton::left, 16, 21));
    ASSERT_TRUE(host.desktop->wait_for_events(expected.size(), std::chrono::seconds(10)));
    EXPECT_EQ(host.desktop->events(), expected);
}

TEST_F(RemoteSessionTest, immersive_look_hides_the_bands_and_floats_the_overlay) {
    HostFixture host;
    auto session = open_session(host.port(), host.id(), host.pin(), home);
    ASSERT_TRUE(wait_until([&] { return has_picture(*session); }));
    QSignalSpy exits(session.get(), &RemoteSession::fullscreenExitRequested);
    QWidget* toolbar = session->chat_toggle()->parentWidget();
    QWidget* bottom = session->progress_bar()->parentWidget();

    session->set_immersive(true);
    EXPECT_FALSE(toolbar->isVisible());
    EXPECT_FALSE(bottom->isVisible());
    EXPECT_EQ(session->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_TRUE(session->screen()->styleSheet().contains("#1B1F1F"));
    ASSERT_TRUE(wait_until([&] { return session->overlay()->isVisible(); }));
    const QRect bar = session->overlay()->geometry();
    EXPECT_EQ(bar.top(), 8);
    EXPECT_NEAR(bar.center().x(), session->width() / 2, 1);

    // Pointer at the top edge brings a hidden overlay back.
    session->overlay()->hide();
    QTest::mouseMove(session->screen(), QPoint(200, 40));
    EXPECT_FALSE(session->overlay()->isVisible());
    QTest::mouseMove(session->screen(), QPoint(200, 3));
    EXPECT_TRUE(session->overlay()->isVisible());

    for (auto* button : session->overlay()->findChildren<QPushButton*>()) {
        if (button->text() == "Sair da tela cheia") {
            button->click();
        }
    }
    EXPECT_EQ(exits.count(), 1);

    session->set_immersive(false);
    EXPECT_FALSE(session->overlay()->isVisible());
    EXPECT_TRUE(toolbar->isVisible());
    EXPECT_TRUE(bottom->isVisible());
    EXPECT_EQ(session->layout()->contentsMargins(), QMargins(14, 14, 14, 14));
    EXPECT_EQ(session->screen()->styleSheet(), RemoteScreen::NORMAL_STYLE);
}

TEST_F(RemoteSessionTest, failed_session_offers_to_close_its_tab) {
    HostFixture host;
    auto session = open_session(host.port(), host.id(), "000000", home);
    QSignalSpy closed(session.get(), &RemoteSession::closed);
    ASSERT_TRUE(wait_until([&] { return session->state() == "failed"; }));
    EXPECT_TRUE(session->status_text().startsWith("Falha: "));
    EXPECT_TRUE(session->screen()->text().startsWith("Não foi possível conectar.\n\n"));
    EXPECT_EQ(session->disconnect_button()->text(), "Fechar aba");
    EXPECT_FALSE(session->send_button()->isEnabled());

    session->set_compact_mode(true);
    EXPECT_EQ(session->disconnect_button()->text(), "Fechar");
    session->set_compact_mode(false);
    EXPECT_EQ(session->disconnect_button()->text(), "Fechar aba");

    session->disconnect_button()->click();
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed[0][0].value<RemoteSession*>(), session.get());
}

// A computer names itself and writes its error in markup: the panel shows the characters, never
// a rendered picture, link or style.
TEST_F(RemoteSessionTest, texts_from_the_computer_are_shown_as_typed) {
    const std::string name = "<b>Banca</b><img src=\"x.png\">";
    const std::string error = "<a href=\"http://x\">clique</a> <i>aqui</i>";
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json&) {
        HelloOk reply;
        reply.host = name;
        reply.session = "lan-markup";
        reply.screen_width = 64;
        reply.screen_height = 40;
        send_json(channel, make_hello_ok(reply));
        send_json(channel, {{"type", "error"}, {"message", error}});
        try {
            for (;;) {
                recv_frame(channel);
            }
        } catch (const std::exception&) {
        }
    });
    auto session = open_session(host.port(), "123456789", "024680", home);
    ASSERT_TRUE(wait_until([&] { return session->status_text() == QString::fromStdString(error); }))
        << session->status_text().toStdString();
    EXPECT_TRUE(session->title_text().contains(QString::fromStdString(name)))
        << session->title_text().toStdString();
    int shown = 0;
    for (const QLabel* label : session->findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("<"))) {
            ++shown;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
    EXPECT_GE(shown, 2) << "the title and the status line";
    session->disconnect_button()->click();
}

}  // namespace
}  // namespace ondalume::test
