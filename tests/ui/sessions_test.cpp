// The technician's side of the main window: the connect form, finding a computer on the LAN
// (announced by a real discovery service on 127.0.0.1), the fall back to the real relay server
// over TLS, session tabs, the split grid, full screen and closing — against real host services.

#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "app/controller/widgets/remote_screen.hpp"
#include "app/controller/widgets/remote_session.hpp"
#include "app/host/discovery.hpp"
#include "app/host/host_service.hpp"
#include "internet/host_tunnels.hpp"
#include "internet/relay_client.hpp"
#include "protocol/messages.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "tests/internet/relay_fixture.hpp"
#include "tests/support/free_port.hpp"
#include "tests/ui/app_support.hpp"

namespace ondalume::test {
namespace {

const QString DEFAULT_HINT_TEXT = QStringLiteral(
    "Rede local disponível agora. O servidor é usado automaticamente quando "
    "configurado.");

// A TCP forwarder on 127.0.0.1 in front of a host, whose connections the test cuts the way a
// failing network would.
class CuttableForwarder {
public:
    // The forwarder gets its own loopback port and starts accepting before the constructor
    // returns, so port() can be announced at once. Each accepted client is joined to a new
    // connection to `target` on 127.0.0.1.
    explicit CuttableForwarder(std::uint16_t target) : target_(target) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays zero from the value-initialisation, so bind lets the kernel choose a free
        // loopback port, which getsockname then reads back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 8);
        // getsockname treats length as in/out, so it must hold the buffer size before the call.
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // The kernel reports the port in network byte order; ntohs turns it into the host-order
        // number that port() returns.
        port_ = ntohs(address.sin_port);
        // The thread is started last, after listen_fd_ is ready, and it captures this, so the
        // object must not move or be destroyed before the destructor joins it.
        acceptor_ = std::thread([this] { _accept_loop(); });
    }
    // Teardown order matters: shutting down the listening socket makes the blocked accept4 fail so
    // the loop returns, and joining it means no more pumps are added. cut() then wakes every pump,
    // and the pumps are joined before any descriptor is closed, so no pump can read from a closed
    // or reused descriptor.
    ~CuttableForwarder() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        // After this join, fds_ and pumps_ are only touched by this thread, so the loops below
        // read them without the mutex.
        acceptor_.join();
        // Without this shutdown, pumps on idle connections would stay blocked in recv and the
        // joins below would never return.
        cut();
        for (auto& pump : pumps_) {
            pump.join();
        }
        for (int fd : fds_) {
            ::close(fd);
        }
        ::close(listen_fd_);
    }
    // Copying is deleted because the object owns threads and descriptors, and the accept thread
    // holds a pointer to this instance.
    CuttableForwarder(const CuttableForwarder&) = delete;
    CuttableForwarder& operator=(const CuttableForwarder&) = delete;

    // Stays valid for the forwarder's lifetime; an announcer pointed at it sends the window
    // through the forwarder instead of straight to the host.
    std::uint16_t port() const { return port_; }
    // Atomic because the accept thread increments it while the test thread reads it. For example,
    // it reads 1 after the first session and 2 after the window reconnects.
    int accepted() const { return accepted_.load(); }
    // Ends every connection made so far in both directions at once.
    void cut() {
        // The lock keeps the accept thread from appending while the loop reads fds_. shutdown
        // rather than close keeps the numbers valid for the pumps and the destructor, and every
        // pump's recv then returns 0 or an error, so both directions stop.
        std::lock_guard lock(mutex_);
        for (int fd : fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }

private:
    // Runs on acceptor_. For each client it opens an outbound socket to target_, records both
    // descriptors, and starts one pump per direction. It ends only when accept4 fails, which the
    // destructor causes by shutting down listen_fd_.
    void _accept_loop() {
        while (true) {
            // The peer's address isn't needed, so none is requested.
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            // The outbound connect is synchronous and finishes before the pumps start. Bytes the
            // client sends meanwhile wait in its socket buffer.
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(target_);
            ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Counted before the lock is taken, so a reader can see the new count a moment before
            // the pair is in fds_.
            ++accepted_;
            // One lock covers fds_ and pumps_ together, so cut() never sees a client without its
            // server socket.
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(server);
            // _pump is static, so the thread takes the function and the two descriptors by value.
            // The second pump copies the reply direction.
            pumps_.emplace_back(_pump, client, server);
            pumps_.emplace_back(_pump, server, client);
        }
    }
    // Copies bytes from one socket to the other until recv reports end of stream or an error, or a
    // send fails. Both sockets are then shut down so the pump for the other direction also wakes
    // and exits. For example, cut() shuts the client socket, this pump's recv returns 0, it shuts
    // the server socket, and the opposite pump's recv returns 0 too.
    static void _pump(int from, int to) {
        // 64 KiB heap buffer per pump thread; recv may return fewer bytes, and only `got` bytes
        // are forwarded.
        std::vector<char> buffer(64 * 1024);
        while (true) {
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                break;
            }
            ssize_t sent = 0;
            // send may write only part of the chunk. For example, with got = 1000 and a first send
            // of 600, the loop sends the remaining 400 from buffer.data() + 600.
            while (sent < got) {
                // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
                // SIGPIPE, which would end the whole test process.
                const ssize_t n = ::send(to, buffer.data() + sent,
                                         static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += n;
            }
            // Bytes left unsent mean the far side is gone, so the pump stops rather than dropping
            // data silently.
            if (sent < got) {
                break;
            }
        }
        ::shutdown(to, SHUT_RDWR);
        ::shutdown(from, SHUT_RDWR);
    }

    // The port the host listens on; each accepted client is connected to it on 127.0.0.1.
    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    // Descriptors stored in client/server pairs, closed only by the destructor after all pumps
    // have joined.
    std::vector<int> fds_;
    // Two threads per accepted connection, one per direction.
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

// Window options: LAN discovery on 127.0.0.1 at `port`.
void with_discovery(MainWindowOptions& options, std::uint16_t port) {
    options.discovery = true;
    options.discovery_bind_address = "127.0.0.1";
    options.broadcast_address = "127.0.0.1";
    options.discovery_port = port;
}

// Clicks Ok so the modal box returns, then processes events so the box is gone before the next
// case or the fixture's teardown.
void close_box(QMessageBox* box) {
    box->button(QMessageBox::Ok)->click();
    pump_events();
}

// Sets both fields with setText in one step, so the values may be any length; invalid-request
// cases rely on this to send lengths of 8 or 10 digits.
void fill_form(MainWindow& window, const std::string& id, const std::string& pin) {
    window.dashboard()->remote_id_field()->setText(QString::fromStdString(id));
    window.dashboard()->remote_pin_field()->setText(QString::fromStdString(pin));
}

// A host on 127.0.0.1 announced on the LAN by a real discovery service, and a client-build
// window (no sign-in needed) that listens for announcements.
class LanBench {
public:
    // discovery_port_ is declared before app_, so it is set before app_'s option callback reads
    // it. Waiting until the window's discovery is listening means announcements sent later are not
    // missed.
    LanBench()
        : discovery_port_(free_port(SOCK_DGRAM)),
          app_({BuildRole::client},
               [this](MainWindowOptions& options) { with_discovery(options, discovery_port_); }) {
        EXPECT_TRUE(wait_until([this] { return app_.window().discovery()->listening(); }));
    }
    // Only the announcer needs an explicit stop. Members are then destroyed in reverse order
    // (announcer_, app_, host), so the window goes before the host it may still be connected to.
    ~LanBench() {
        if (announcer_) {
            announcer_->stop();
        }
    }

    // The host starts announcing itself ("ID → 127.0.0.1:port") to the window; port 0: the
    // host's own.
    void announce(std::uint16_t port = 0) {
        // Builds a second DiscoveryService on the host's behalf that broadcasts to the window's
        // discovery port on 127.0.0.1.
        DiscoveryOptions options;
        options.announce = true;
        // A separate free UDP port, so the announcer never binds the port the window listens on.
        options.listen_port = free_port(SOCK_DGRAM);
        options.bind_address = "127.0.0.1";
        options.broadcast_address = "127.0.0.1";
        options.broadcast_port = discovery_port_;
        options.local_ip = "127.0.0.1";
        // Port 0 means the host's own port. Passing a forwarder's port makes the window reach the
        // host only through that forwarder.
        options.session_port = port != 0 ? port : host.port();
        options.display_name = [] { return std::string("balcao-loja"); };
        // A short interval, so the window hears the host again soon after a connection drops.
        options.announce_interval_seconds = 0.3;
        announcer_ = std::make_unique<DiscoveryService>(host.id(), options);
        announcer_->start();
        // An ASSERT here ends only announce(). The failure is recorded, but the calling test body
        // goes on running.
        ASSERT_TRUE(wait_until(
            [this] { return app_.window().discovery()->find_peer(host.id()).has_value(); }));
    }

    // Connects through the form with the host's current code and waits until the new session
    // is connected.
    RemoteSession* connect_host() {
        // Counts sessions first, so it can be called repeatedly: it waits for exactly one more and
        // takes the last one as the new session. If none opens it returns null. A session that
        // never reaches "connected" within 20 s is still returned, with the failure and its status
        // text recorded.
        MainWindow& window = app_.window();
        const std::size_t before = window.sessions_page()->sessions().size();
        fill_form(window, host.id(), host.pin());
        window.dashboard()->connect_button()->click();
        if (!wait_until([&] { return window.sessions_page()->sessions().size() == before + 1; })) {
            ADD_FAILURE() << "no session opened";
            return nullptr;
        }
        RemoteSession* session = window.sessions_page()->sessions().back();
        EXPECT_TRUE(wait_until(
            [&] {
                return window.sessions_page()->session_state(session) ==
                       QStringLiteral("connected");
            },
            std::chrono::seconds(20)))
            << session->status_text().toStdString();
        return session;
    }

    // Exposes the fixture's window to tests; the AppFixture itself stays private.
    MainWindow& window() { return app_.window(); }

    // Public so tests can read the host's ID, current code, key, events and access log.
    HostFixture host;

private:
    // A free UDP port shared by the window's discovery and the announcer's broadcast target.
    std::uint16_t discovery_port_;
    AppFixture app_;
    // Null until announce() runs; the destructor checks for that.
    std::unique_ptr<DiscoveryService> announcer_;
};

// ---- the connect form ----

TEST(ConnectForm, typing_keeps_digits_and_groups_a_full_id) {
    // The letter is dropped and a full nine-digit ID is shown in groups of three, while a partial
    // four-digit ID is shown as typed.
    AppFixture app;
    MainWindow& window = app.window();
    QTest::keyClicks(window.dashboard()->remote_id_field(), QStringLiteral("12x3456789"));
    EXPECT_EQ(window.dashboard()->remote_id_field()->text(), QStringLiteral("123 456 789"));
    window.dashboard()->remote_id_field()->clear();
    QTest::keyClicks(window.dashboard()->remote_id_field(), QStringLiteral("1234"));
    EXPECT_EQ(window.dashboard()->remote_id_field()->text(), QStringLiteral("1234"));

    window.dashboard()->remote_pin_field()->clear();
    // insert() goes through the field as a paste would: letters and the hyphen in "0a1-2b" are
    // dropped, leaving "012". Typing "3x45" then appends only 3, 4 and 5, giving "012345".
    window.dashboard()->remote_pin_field()->insert(QStringLiteral("0a1-2b"));  // a paste
    EXPECT_EQ(window.dashboard()->remote_pin_field()->text(), QStringLiteral("012"));
    QTest::keyClicks(window.dashboard()->remote_pin_field(), QStringLiteral("3x45"));
    EXPECT_EQ(window.dashboard()->remote_pin_field()->text(), QStringLiteral("012345"));
}

// Each request fails the form's own checks, so it must be refused locally without a search, a
// session or a message box.
TEST(ConnectForm, invalid_requests_stay_local_with_their_message) {
    AppFixture app;
    MainWindow& window = app.window();
    struct Case {
        std::string id;
        std::string pin;
        QString hint;
        bool id_marked;
    };
    // Cases: an ID one digit short, one digit long, a five-digit code, and the window's own
    // computer ID. id_marked tells which field must carry the error mark.
    const Case cases[] = {
        {"12345678", "123456", QStringLiteral("O ID precisa ter 9 dígitos."), true},
        {"1234567890", "123456", QStringLiteral("O ID precisa ter 9 dígitos."), true},
        {"123456789", "12345", QStringLiteral("O código temporário tem 6 dígitos."), false},
        {window.computer_id(), "123456", QStringLiteral("Esse é o ID deste próprio computador."),
         true},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with the ID and code of the case.
        SCOPED_TRACE(c.id + " / " + c.pin);
        fill_form(window, c.id, c.pin);
        window.dashboard()->connect_button()->click();
        // The field that must be marked, and the one that must not be, are chosen by the case's
        // id_marked flag.
        QLineEdit* marked = c.id_marked ? window.dashboard()->remote_id_field()
                                        : window.dashboard()->remote_pin_field();
        QLineEdit* other = c.id_marked ? window.dashboard()->remote_pin_field()
                                       : window.dashboard()->remote_id_field();
        EXPECT_EQ(window.dashboard()->connect_hint()->text(), c.hint);
        EXPECT_EQ(window.dashboard()->connect_hint()->objectName(), QStringLiteral("HintError"));
        // The mark is a dynamic property compared as a string. The other field only has to not be
        // "true", so unset and "false" both pass.
        EXPECT_EQ(marked->property("invalid").toString(), QStringLiteral("true"));
        EXPECT_NE(other->property("invalid").toString(), QStringLiteral("true"));
        // Focus moves to the offending field so the technician can correct it straight away.
        EXPECT_EQ(window.focusWidget(), marked);
        EXPECT_TRUE(window.dashboard()->connect_button()->isEnabled());
        EXPECT_EQ(window.dashboard()->connect_button()->text(), QStringLiteral("Conectar"));

        // The next edit of the marked field clears its mark (and, for the ID, the hint).
        QTest::keyClicks(marked, QStringLiteral("1"));
        // One key press turns the mark into the string "false" rather than removing the property.
        EXPECT_EQ(marked->property("invalid").toString(), QStringLiteral("false"));
        // Only the ID cases check the hint reset; a code error's hint is left unchecked after
        // editing.
        if (c.id_marked) {
            EXPECT_EQ(window.dashboard()->connect_hint()->text(), DEFAULT_HINT_TEXT);
            EXPECT_EQ(window.dashboard()->connect_hint()->objectName(), QStringLiteral("Hint"));
        }
        // Both fields are emptied so no value carries into the next case.
        window.dashboard()->remote_id_field()->clear();
        window.dashboard()->remote_pin_field()->clear();
    }
    // Processes pending events, so any deferred search or session would have shown up before
    // checking that none did.
    pump_events();
    EXPECT_TRUE(window.sessions_page()->sessions().empty());
    EXPECT_EQ(top_level_of_type<QMessageBox>(), nullptr);
}

// A technician build that is not signed in sends the technician to the login page instead of
// searching.
TEST(ConnectForm, technician_build_asks_for_a_sign_in_before_searching) {
    AppFixture app({BuildRole::technician});
    MainWindow& window = app.window();
    // Checked first, because a signed-in state would let the click start a real search.
    ASSERT_FALSE(window.technician_signed_in());
    fill_form(window, "987654321", "123456");
    window.dashboard()->connect_button()->click();
    EXPECT_EQ(window.stack()->currentWidget(), window.login_page());
    bool told = false;
    // The login page's message is found by scanning its labels for the exact text, since no
    // accessor for it is used here.
    for (auto* label : window.login_page()->findChildren<QLabel*>()) {
        told = told ||
               label->text() == QStringLiteral("Entre como técnico para acessar um computador.");
    }
    EXPECT_TRUE(told);
    EXPECT_TRUE(window.dashboard()->connect_button()->isEnabled());
    EXPECT_EQ(window.dashboard()->connect_button()->text(), QStringLiteral("Conectar"));
    // Waits 300 ms, so a search started in the background would have had time to open a session.
    pump_events(std::chrono::milliseconds(300));
    EXPECT_TRUE(window.sessions_page()->sessions().empty());
    EXPECT_EQ(top_level_of_type<QMessageBox>(), nullptr);
}

// ---- LAN ----

TEST(LanConnect, computer_heard_on_the_lan_opens_a_tab_that_turns_connected_and_closes) {
    // Announces the host directly on its own port, so the window finds it on the LAN and never
    // needs a relay.
    LanBench bench;
    bench.announce();
    MainWindow& window = bench.window();
    fill_form(window, bench.host.id(), bench.host.pin());
    window.dashboard()->connect_button()->click();
    // Right after the click, with no events processed, the button is already disabled and shows
    // the searching text, and the hint tells the technician consent is awaited.
    EXPECT_FALSE(window.dashboard()->connect_button()->isEnabled());
    EXPECT_EQ(window.dashboard()->connect_button()->text(), QStringLiteral("Localizando…"));
    EXPECT_EQ(window.dashboard()->connect_hint()->text(),
              QStringLiteral("Pedido enviado. A outra pessoa precisa aceitar na tela dela."));
    // Enter while the request is under way asks nothing more.
    QTest::keyClick(window.dashboard()->remote_pin_field(), Qt::Key_Return);

    // Opened from the search, before the 2 s are up for a computer heard moments ago.
    ASSERT_TRUE(wait_until([&] { return window.sessions_page()->sessions().size() == 1; }));
    // With one session, front() is the session just opened.
    RemoteSession* session = window.sessions_page()->sessions().front();
    EXPECT_EQ(window.stack()->currentWidget(), window.sessions_page());
    EXPECT_TRUE(window.dashboard()->connect_button()->isEnabled());
    EXPECT_EQ(window.dashboard()->connect_button()->text(), QStringLiteral("Conectar"));
    // The form is emptied once a session opens, so a second click would not resend the same
    // request.
    EXPECT_TRUE(window.dashboard()->remote_id_field()->text().isEmpty());
    EXPECT_TRUE(window.dashboard()->remote_pin_field()->text().isEmpty());
    QTabWidget* tabs = window.sessions_page()->session_tabs();
    ASSERT_EQ(tabs->count(), 1);
    EXPECT_EQ(tabs->currentWidget(), session);

    // The tab title here differs from the announced display_name "balcao-loja", so it is not taken
    // from the announcement. The wait allows up to 20 s for the connection.
    ASSERT_TRUE(wait_until([&] { return tabs->tabText(0) == QStringLiteral("●  mesa-recepcao"); },
                           std::chrono::seconds(20)))
        << tabs->tabText(0).toStdString();
    EXPECT_EQ(window.sessions_page()->session_count_label()->text(),
              QStringLiteral("1 sessão aberta  •  1 conectada"));
    EXPECT_FALSE(window.dashboard()->sessions_banner()->isHidden());
    // The host's key is pinned for the next contact.
    EXPECT_EQ(window.known_peers()->expected("target:" + bench.host.id()), bench.host.host_key());
    EXPECT_EQ(window.sessions_page()->sessions().size(), 1U);
    // Exactly one consent prompt, so the Enter pressed during the search did not send a second
    // request.
    EXPECT_EQ(bench.host.events.count("ask_accept"), 1U);

    // The tab's close button ends the session and the window goes back to the dashboard.
    auto* close = qobject_cast<QAbstractButton*>(tabs->tabBar()->tabButton(0, QTabBar::RightSide));
    ASSERT_NE(close, nullptr);
    close->click();
    ASSERT_TRUE(wait_until([&] { return window.sessions_page()->sessions().empty(); }));
    EXPECT_EQ(tabs->count(), 0);
    EXPECT_EQ(window.stack()->currentWidget(), window.dashboard());
    EXPECT_EQ(window.sessions_page()->session_count_label()->text(),
              QStringLiteral("Nenhuma sessão"));
    EXPECT_TRUE(window.dashboard()->sessions_banner()->isHidden());
    // Ending the session is also recorded in the host's access log as "session_end".
    EXPECT_TRUE(bench.host.log.wait_for(
        [](const RecordingAccessLog::Entry& entry) { return entry.event == "session_end"; }));
}

// A session whose connection drops finds its computer on the LAN again and resumes without a
// new code or consent.
TEST(LanConnect, dropped_session_finds_the_computer_again_and_resumes) {
    // The forwarder is built before announce(), so its port can be announced in place of the
    // host's own port.
    LanBench bench;
    CuttableForwarder forwarder(bench.host.port());
    bench.announce(forwarder.port());
    MainWindow& window = bench.window();
    RemoteSession* session = bench.connect_host();
    ASSERT_NE(session, nullptr);
    // One connection so far, which proves the session went through the forwarder.
    ASSERT_EQ(forwarder.accepted(), 1);

    // Cutting both directions at once drops the session without a clean close. Waiting for a
    // second "host_session_started" (up to 30 s) shows the host accepted a new session.
    forwarder.cut();
    ASSERT_TRUE(wait_until([&] { return bench.host.events.count("host_session_started") == 2; },
                           std::chrono::seconds(30)));
    // The second connection also came through the forwarder, so the window found the announced
    // address on the LAN again.
    EXPECT_EQ(forwarder.accepted(), 2);
    // Still one consent prompt: the resumed session needed neither a new code nor a new consent.
    EXPECT_EQ(bench.host.events.count("ask_accept"), 1U);
    EXPECT_TRUE(wait_until([&] { return session->reconnect_banner()->isHidden(); }));
    ASSERT_EQ(window.sessions_page()->sessions().size(), 1U);
    EXPECT_EQ(window.sessions_page()->session_state(session), QStringLiteral("connected"));
}

// Not on the LAN and no usable relay: the request ends in a box and a reset form.
TEST(LanConnect, computer_not_found_ends_in_the_box_for_the_relay_state) {
    // A free TCP port that nothing listens on, used as the relay's port so the relay cannot be
    // reached.
    const std::uint16_t closed_port = free_port(SOCK_STREAM);
    struct Case {
        const char* name;
        std::string relay_config;  // shipped; empty: none
        QMessageBox::Icon icon;
        QString text_start;
    };
    const Case cases[] = {
        {"no relay", "", QMessageBox::Information,
         QStringLiteral("Esse ID não foi encontrado na rede local.\n\nO modo local continua "
                        "disponível sem servidor. Para acessar computadores fora da rede, "
                        "configure o VPS depois.")},
        {"relay unreachable",
         Installation::relay_config(closed_port, shared_relay_pki().ca_file).dump(),
         QMessageBox::Warning,
         QStringLiteral("Esse ID não foi encontrado na rede local e o servidor está "
                        "indisponível.\n\nDetalhe: ")},
    };
    // Each case builds its own window and discovery port inside the loop. Both are destroyed at
    // the end of the iteration, after close_box, so no state carries between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t discovery_port = free_port(SOCK_DGRAM);
        AppFixture app({BuildRole::client}, [&](MainWindowOptions& options) {
            with_discovery(options, discovery_port);
            if (!c.relay_config.empty()) {
                // Only the relay case writes a shipped relay config; without one the window has no
                // relay to try.
                write_file(options.shipped_relay_config, c.relay_config);
            }
        });
        MainWindow& window = app.window();
        // This ID is never announced, so the LAN search can only time out.
        fill_form(window, "987654321", "123456");
        const auto started = std::chrono::steady_clock::now();
        window.dashboard()->connect_button()->click();
        QMessageBox* box = wait_for_message_box();
        ASSERT_NE(box, nullptr);
        // The whole LAN search ran first.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1800));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Ondalume"));
        EXPECT_EQ(box->icon(), c.icon);
        EXPECT_TRUE(box->text().startsWith(c.text_start)) << box->text().toStdString();
        // The Warning text has the relay's detail appended to the prefix, so it must be longer
        // than it. The Information text must match exactly.
        if (c.icon == QMessageBox::Warning) {
            EXPECT_GT(box->text().size(), c.text_start.size()) << "the relay's detail";
        } else {
            EXPECT_EQ(box->text(), c.text_start);
        }
        EXPECT_TRUE(window.dashboard()->connect_button()->isEnabled());
        EXPECT_EQ(window.dashboard()->connect_button()->text(), QStringLiteral("Conectar"));
        EXPECT_EQ(window.dashboard()->connect_hint()->text(), DEFAULT_HINT_TEXT);
        EXPECT_TRUE(window.sessions_page()->sessions().empty());
        close_box(box);
    }
}

// ---- tabs, split grid, full screen ----

// Grid cell (row, column, row span, column span) of each session in display order.
std::vector<std::array<int, 4>> grid_cells(MainWindow& window) {
    // For a session that is not in the split grid, as in tab mode, the cell stays at -1 in all
    // four places.
    std::vector<std::array<int, 4>> cells;
    for (RemoteSession* session : window.sessions_page()->sessions()) {
        // indexOf returns -1 when the widget is not an item of the grid layout.
        const int index = window.sessions_page()->split_grid()->indexOf(session);
        std::array<int, 4> cell{-1, -1, -1, -1};
        if (index >= 0) {
            window.sessions_page()->split_grid()->getItemPosition(index, &cell[0], &cell[1],
                                                                  &cell[2], &cell[3]);
        }
        cells.push_back(cell);
    }
    return cells;
}

// With one session the split button is disabled; a second session enables it. Clicking it moves
// every session out of the tabs into grid cells, in compact mode and visible.
TEST(SessionViews, split_grid_takes_its_shape_from_the_count_and_falls_back_to_tabs) {
    LanBench bench;
    bench.announce();
    MainWindow& window = bench.window();
    ASSERT_NE(bench.connect_host(), nullptr);
    EXPECT_FALSE(window.sessions_page()->split_mode_button()->isEnabled());
    ASSERT_NE(bench.connect_host(), nullptr);
    ASSERT_TRUE(window.sessions_page()->split_mode_button()->isEnabled());
    EXPECT_EQ(window.sessions_page()->session_count_label()->text(),
              QStringLiteral("2 sessões abertas  •  2 conectadas"));

    window.sessions_page()->split_mode_button()->click();
    EXPECT_EQ(window.sessions_page()->session_view_mode(), QStringLiteral("split"));
    EXPECT_TRUE(window.sessions_page()->split_mode_button()->isChecked());
    EXPECT_FALSE(window.sessions_page()->tabs_mode_button()->isChecked());
    EXPECT_EQ(window.sessions_page()->session_tabs()->count(), 0);
    using Cells = std::vector<std::array<int, 4>>;
    // Two sessions fill one row: cells (0,0) and (0,1), each spanning one row and one column.
    EXPECT_EQ(grid_cells(window), (Cells{{0, 0, 1, 1}, {0, 1, 1, 1}}));
    for (RemoteSession* session : window.sessions_page()->sessions()) {
        EXPECT_TRUE(session->compact_mode());
        EXPECT_TRUE(session->isVisible());
    }

    // A session opened in split mode joins the grid; the third fills the second row.
    ASSERT_NE(bench.connect_host(), nullptr);
    EXPECT_TRUE(window.sessions_page()->sessions().back()->compact_mode());
    // With three sessions, the third takes row 1 and spans both columns, giving (1,0,1,2).
    EXPECT_EQ(grid_cells(window), (Cells{{0, 0, 1, 1}, {0, 1, 1, 1}, {1, 0, 1, 2}}));

    ASSERT_NE(bench.connect_host(), nullptr);
    ASSERT_NE(bench.connect_host(), nullptr);
    // With five sessions, three go in row 0 and two in row 1, each spanning one cell.
    EXPECT_EQ(grid_cells(window),
              (Cells{{0, 0, 1, 1}, {0, 1, 1, 1}, {0, 2, 1, 1}, {1, 0, 1, 1}, {1, 1, 1, 1}}));

    // Closing down to one session returns to tabs; closing the last shows the dashboard.
    while (window.sessions_page()->sessions().size() > 1) {
        // Closes the oldest session each time and waits for the count to drop by exactly one.
        // While two or more remain, the view stays split and every remaining session is in the
        // grid.
        const std::size_t before = window.sessions_page()->sessions().size();
        window.sessions_page()->sessions().front()->disconnect_button()->click();
        ASSERT_TRUE(
            wait_until([&] { return window.sessions_page()->sessions().size() == before - 1; }));
        if (window.sessions_page()->sessions().size() >= 2) {
            EXPECT_EQ(window.sessions_page()->session_view_mode(), QStringLiteral("split"));
            EXPECT_EQ(window.sessions_page()->split_grid()->count(),
                      static_cast<int>(window.sessions_page()->sessions().size()));
        }
    }
    // At one session the view returns to tabs: the grid empties, the last session sits in tab 0 at
    // full size, and the split button is disabled again.
    EXPECT_EQ(window.sessions_page()->session_view_mode(), QStringLiteral("tabs"));
    EXPECT_TRUE(window.sessions_page()->tabs_mode_button()->isChecked());
    EXPECT_FALSE(window.sessions_page()->split_mode_button()->isEnabled());
    ASSERT_EQ(window.sessions_page()->session_tabs()->count(), 1);
    RemoteSession* last = window.sessions_page()->sessions().front();
    EXPECT_EQ(window.sessions_page()->session_tabs()->widget(0), last);
    EXPECT_FALSE(last->compact_mode());
    EXPECT_EQ(window.sessions_page()->split_grid()->count(), 0);

    // Closing the last session leaves the sessions page and shows the dashboard.
    last->disconnect_button()->click();
    ASSERT_TRUE(wait_until([&] { return window.sessions_page()->sessions().empty(); }));
    EXPECT_EQ(window.stack()->currentWidget(), window.dashboard());
}

// The pages hand the technician over to each other: "Novo acesso" on the sessions page leads to
// the dashboard, whose banner counts the sessions left open and leads back to them.
TEST(SessionViews, new_access_and_the_sessions_banner_move_between_the_pages) {
    // The window is shown and made active, because hasFocus() below holds only for a widget in the
    // active window.
    LanBench bench;
    bench.announce();
    MainWindow& window = bench.window();
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_NE(bench.connect_host(), nullptr);
    SessionsPage& page = *window.sessions_page();
    DashboardPage& dashboard = *window.dashboard();
    ASSERT_EQ(window.stack()->currentWidget(), &page);

    // "Novo acesso" keeps the session open and switches to the dashboard, which shows the banner
    // and its spacer.
    page.new_access_button()->click();
    EXPECT_EQ(window.stack()->currentWidget(), &dashboard);
    EXPECT_FALSE(dashboard.sessions_banner()->isHidden());
    EXPECT_FALSE(dashboard.banner_spacer()->isHidden());
    QPushButton* back =
        button_with_text(dashboard.sessions_banner(), QStringLiteral("Voltar às sessões"));
    ASSERT_NE(back, nullptr);
    // The banner's count label is found by scanning its labels for the exact text.
    bool counted = false;
    for (auto* label : dashboard.sessions_banner()->findChildren<QLabel*>()) {
        counted = counted || label->text() == QStringLiteral("1 sessão continua aberta");
    }
    EXPECT_TRUE(counted);
    EXPECT_TRUE(window.rail_sessions_button()->isEnabled());

    // The banner's button returns to the sessions page, and the session's screen widget takes
    // keyboard focus again.
    back->click();
    EXPECT_EQ(window.stack()->currentWidget(), &page);
    EXPECT_TRUE(page.sessions().front()->screen()->hasFocus())
        << "the session being worked in takes the keys";
}

// Text copied on one customer's computer never reaches another's: only the session being worked
// in (the current tab; in the split view the tile with the focus) sends the technician's copies
// and takes its computer's.
TEST(SessionViews, the_clipboard_goes_only_to_and_from_the_session_being_worked_in) {
    // Two sessions in tabs; the second, opened last, is the current tab, so only it is selected
    // for the clipboard once both are watching.
    LanBench bench;
    bench.announce();
    MainWindow& window = bench.window();
    RemoteSession* first = bench.connect_host();
    RemoteSession* second = bench.connect_host();
    ASSERT_TRUE(first != nullptr && second != nullptr);
    ASSERT_TRUE(
        wait_until([&] { return first->clipboard_watching() && second->clipboard_watching(); }));
    EXPECT_FALSE(first->clipboard_selected());
    EXPECT_TRUE(second->clipboard_selected());
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A baseline value, so a copy that wrongly lands from the background session shows up as a
    // change.
    clipboard->setText(QStringLiteral("antes"));
    pump_events();

    HostService& host = bench.host.host();
    // The chat message is sent after the clipboard message on the same host session. Waiting for
    // it to show as unread means the first session has handled both, and the local clipboard must
    // still hold the baseline.
    ASSERT_TRUE(
        host.send_to_session(first->engine().host_session(), make_clipboard("do primeiro")));
    ASSERT_TRUE(host.send_to_session(first->engine().host_session(), make_chat("depois")));
    ASSERT_TRUE(wait_until([&] { return first->chat_unread() > 0; }));
    EXPECT_EQ(clipboard->text(), QStringLiteral("antes")) << "a copy in the background";
    // The same copy from the selected session does reach the technician's clipboard.
    ASSERT_TRUE(
        host.send_to_session(second->engine().host_session(), make_clipboard("do segundo")));
    ASSERT_TRUE(wait_until([&] { return clipboard->text() == QStringLiteral("do segundo"); }));

    // A local copy must be sent to exactly one host session. The fixed 300 ms wait after the first
    // arrival gives a second send time to show up before the count is checked again.
    const std::size_t received = bench.host.events.count("clipboard_received");
    clipboard->setText(QStringLiteral("do técnico"));
    ASSERT_TRUE(
        wait_until([&] { return bench.host.events.count("clipboard_received") == received + 1; }));
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(bench.host.events.count("clipboard_received"), received + 1)
        << "only the session being worked in sends it";

    // Making the first session the current tab moves the clipboard selection to it.
    window.sessions_page()->session_tabs()->setCurrentWidget(first);
    EXPECT_TRUE(first->clipboard_selected());
    EXPECT_FALSE(second->clipboard_selected());

    // In split view, selection follows keyboard focus. The window is activated first, because
    // setFocus only gives focus inside the active window.
    window.sessions_page()->split_mode_button()->click();
    ASSERT_EQ(window.sessions_page()->session_view_mode(), QStringLiteral("split"));
    window.activateWindow();
    second->screen()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(wait_until([&] { return second->clipboard_selected(); }));
    EXPECT_FALSE(first->clipboard_selected());
}

// Every control of a toolbar shows its whole text (or, without text, an icon), and every
// character of it is one its font can draw.
void expect_readable_controls(QWidget* bar, const std::string& where) {
    // All EXPECTs below are labelled with `where`, so a failure names the toolbar it came from.
    SCOPED_TRACE(where);
    int checked = 0;
    // Checks that the font has a glyph for each code point of the text, except the plain space.
    auto drawable = [](const QFont& font, const QString& text) {
        const QFontMetrics metrics(font);
        for (const char32_t code : text.toUcs4()) {
            if (code != U' ' && !metrics.inFontUcs4(code)) {
                return false;
            }
        }
        return true;
    };
    // Only visible buttons count. A button without text must carry an icon; one with text must be
    // at least as wide as its size hint, so the text is not squeezed.
    for (auto* button : bar->findChildren<QPushButton*>()) {
        if (!button->isVisible()) {
            continue;
        }
        ++checked;
        const QString text = button->text();
        SCOPED_TRACE(text.toStdString());
        if (text.isEmpty()) {
            EXPECT_FALSE(button->icon().isNull());
            continue;
        }
        EXPECT_GE(button->width(), button->sizeHint().width());
        EXPECT_TRUE(drawable(button->font(), text));
    }
    // For each visible combo box, the style computes the rect its edit field gets at the current
    // size. Every item's text must fit that width, not just the one shown.
    for (auto* list : bar->findChildren<QComboBox*>()) {
        if (!list->isVisible()) {
            continue;
        }
        ++checked;
        QStyleOptionComboBox option;
        option.initFrom(list);
        option.frame = true;
        option.currentText = list->currentText();
        const QRect field = list->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                          QStyle::SC_ComboBoxEditField, list);
        EXPECT_GE(list->width(), list->sizeHint().width());
        const QFontMetrics metrics(list->font());
        for (int i = 0; i < list->count(); ++i) {
            const QString text = list->itemText(i);
            SCOPED_TRACE(text.toStdString());
            // elidedText returns the string unchanged only when it fits in the given width, so any
            // item cut off with an ellipsis fails here.
            EXPECT_EQ(metrics.elidedText(text, Qt::ElideRight, field.width()), text)
                << field.width() << " pixels for the text";
            EXPECT_TRUE(drawable(list->font(), text));
        }
    }
    // Guards against a toolbar whose controls are all hidden passing with nothing checked.
    EXPECT_GT(checked, 0) << "no control shown";
}

// The sessions page at the window's default width, with one session in a tab and four in a 2 x 2
// split: the header's and every session's controls are readable. The pictures are kept as
// artifacts.
TEST(SessionViews, toolbars_stay_readable_at_the_default_width_and_in_a_two_by_two_split) {
    // `look` is a local, so it stays alive until the end of the test body.
    InstalledTheme look;
    LanBench bench;
    bench.announce();
    MainWindow& window = bench.window();
    // Four sessions are opened after the window is exposed at this size, so their toolbars are
    // laid out at 1180 pixels wide.
    window.resize(1180, 780);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(bench.connect_host(), nullptr);
    }
    SessionsPage& page = *window.sessions_page();
    // Confirms the window really kept the requested width before the sizes are judged.
    ASSERT_EQ(window.width(), 1180);
    const std::filesystem::path screens = artifacts() / "screens";
    std::filesystem::create_directories(screens);
    // Processes events for 200 ms before grabbing, so layout and paint have settled.
    pump_events(std::chrono::milliseconds(200));
    ASSERT_TRUE(
        window.grab().save(QString::fromStdString((screens / "sessions-1180-tabs.png").string())));
    expect_readable_controls(page.sessions_header(), "header, tabs");
    // Checks the session in the current tab; the other tabs' toolbars are not visible.
    auto* current = qobject_cast<RemoteSession*>(page.session_tabs()->currentWidget());
    ASSERT_NE(current, nullptr);
    expect_readable_controls(current->toolbar(), "session in a tab");

    // Four sessions in split view fill a 2 x 2 grid, and each tile's toolbar is checked in turn.
    page.split_mode_button()->click();
    ASSERT_EQ(page.session_view_mode(), QStringLiteral("split"));
    pump_events(std::chrono::milliseconds(200));
    ASSERT_TRUE(window.grab().save(
        QString::fromStdString((screens / "sessions-1180-split-2x2.png").string())));
    expect_readable_controls(page.sessions_header(), "header, split");
    int index = 0;
    for (RemoteSession* session : page.sessions()) {
        ASSERT_TRUE(session->isVisible());
        // In a tile the chat toggle is hidden, so only the remaining controls are checked.
        EXPECT_TRUE(session->chat_toggle()->isHidden()) << "the chat cannot open in a tile";
        expect_readable_controls(session->toolbar(), "tile " + std::to_string(index++));
    }
}

// Full screen hides the window's bands and makes only the current session immersive; immersion
// follows the current tab.
TEST(SessionViews, full_screen_is_immersive_follows_the_tab_and_ends_with_escape) {
    LanBench bench;
    bench.announce();
    MainWindow& window = bench.window();
    RemoteSession* first = bench.connect_host();
    RemoteSession* second = bench.connect_host();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The second session is the current tab, since it was opened last.
    ASSERT_EQ(window.sessions_page()->session_tabs()->currentWidget(), second);
    // Activating the window first matters for the key clicks below, which reach the window through
    // keyboard focus.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    window.sessions_page()->fullscreen_button()->click();
    ASSERT_TRUE(wait_until([&] { return window.isFullScreen(); }));
    EXPECT_EQ(window.sessions_page()->fullscreen_button()->text(),
              QStringLiteral("Sair da tela cheia"));
    // The rail, the status bar band, the sessions header and the tab bar are all hidden in full
    // screen.
    for (QWidget* band :
         {window.rail(), window.status_bar_band(), window.sessions_page()->sessions_header(),
          static_cast<QWidget*>(window.sessions_page()->session_tabs()->tabBar())}) {
        EXPECT_TRUE(band->isHidden());
    }
    EXPECT_TRUE(second->immersive());
    EXPECT_FALSE(first->immersive());

    // Switching tabs moves immersion to the newly current session.
    window.sessions_page()->session_tabs()->setCurrentWidget(first);
    EXPECT_TRUE(first->immersive());

    // A session ending meanwhile leaves the bands hidden.
    second->disconnect_button()->click();
    ASSERT_TRUE(wait_until([&] { return window.sessions_page()->sessions().size() == 1; }));
    EXPECT_TRUE(window.isFullScreen());
    EXPECT_TRUE(window.rail()->isHidden());
    EXPECT_TRUE(window.status_bar_band()->isHidden());
    EXPECT_TRUE(first->immersive());

    // Escape in full screen leaves it, restores all four bands and ends immersion.
    QTest::keyClick(&window, Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !window.isFullScreen(); }));
    EXPECT_EQ(window.sessions_page()->fullscreen_button()->text(), QStringLiteral("Tela cheia"));
    for (QWidget* band :
         {window.rail(), window.status_bar_band(), window.sessions_page()->sessions_header(),
          static_cast<QWidget*>(window.sessions_page()->session_tabs()->tabBar())}) {
        EXPECT_FALSE(band->isHidden());
    }
    EXPECT_FALSE(first->immersive());

    // Escape outside full screen changes nothing.
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isFullScreen());

    // F11 again, then the session overlay's own exit button.
    QTest::keyClick(&window, Qt::Key_F11);
    ASSERT_TRUE(wait_until([&] { return window.isFullScreen(); }));
    EXPECT_TRUE(first->immersive());
    QPushButton* leave = nullptr;
    // The overlay's exit button is found by its exact text.
    for (auto* button : first->overlay()->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Sair da tela cheia")) {
            leave = button;
        }
    }
    ASSERT_NE(leave, nullptr);
    leave->click();
    ASSERT_TRUE(wait_until([&] { return !window.isFullScreen(); }));
    EXPECT_FALSE(first->immersive());
    EXPECT_FALSE(window.rail()->isHidden());

    // Full screen ended by someone else (the window manager, the tray's "Abrir Ondalume"):
    // the bands come back all the same.
    window.sessions_page()->fullscreen_button()->click();
    ASSERT_TRUE(wait_until([&] { return window.isFullScreen(); }));
    ASSERT_TRUE(first->immersive());
    // Clears only the full-screen flag and keeps any other window state bits, as an outside change
    // would.
    window.setWindowState(window.windowState() & ~Qt::WindowFullScreen);
    ASSERT_TRUE(wait_until([&] { return !window.isFullScreen(); }));
    EXPECT_FALSE(first->immersive());
    for (QWidget* band :
         {window.rail(), window.status_bar_band(), window.sessions_page()->sessions_header(),
          static_cast<QWidget*>(window.sessions_page()->session_tabs()->tabBar())}) {
        EXPECT_FALSE(band->isHidden());
    }
    EXPECT_EQ(window.sessions_page()->fullscreen_button()->text(), QStringLiteral("Tela cheia"));

    // Full screen needs the sessions page.
    window.show_dashboard();
    QTest::keyClick(&window, Qt::Key_F11);
    pump_events();
    EXPECT_FALSE(window.isFullScreen());
    EXPECT_FALSE(first->immersive());
}

// ---- the relay ----

constexpr const char* PASSWORD = "senha-definitiva-da-bia";

// A host registered with the real relay (reached only through it) and a technician-build window
// whose LAN search finds nothing, signed in to the same relay.
class RelayConnect : public ::testing::Test {
protected:
    // Members are initialised in declaration order: `relay` needs `server_dir` and `pki`, and
    // `host_home` needs the relay's port. Reordering the declarations would hand them
    // unconstructed members.
    RelayConnect()
        : relay(server_dir.path(), pki),
          host_home(Installation::relay_config(relay.port(), pki.ca_file)),
          desktop(VirtualDesktop::create({{0, 0, 640, 400, true}}, {20, 30, 40})),
          host_peers(load_known_peers(host_home.data.path())),
          discovery_port(free_port(SOCK_DGRAM)) {}

    // Starts the host with a fixed code and connects it to the relay through its tunnel handler.
    // It then opens a technician-build window with the relay config shipped and discovery on an
    // unused port, so nothing is announced to it. A technician is created on the relay, the
    // provisional password is changed, and the window signs in; any failed ASSERT here skips the
    // test body.
    void SetUp() override {
        const HostOptions options =
            virtual_host_options(desktop, host_home.data.path(), "caixa-loja");
        host = std::make_unique<HostService>(host_home.identity.device_id, "024680",
                                             host_home.identity.private_key, host_peers,
                                             host_events, options);
        // The relay client is created around the host's tunnel handler, so sessions arriving
        // through the relay are passed to this HostService.
        RelayClient& host_relay = host_home.client(host_tunnel_handler(*host));
        host->start();
        host_relay.start();

        const std::string config = Installation::relay_config(relay.port(), pki.ca_file).dump();
        app = std::make_unique<AppFixture>(
            AppOptions{BuildRole::technician}, [&](MainWindowOptions& window_options) {
                with_discovery(window_options, discovery_port);
                write_file(window_options.shipped_relay_config, config);
            });
        // Both relay clients must be ready, for up to 30 s each, before the technician account is
        // used.
        ASSERT_TRUE(wait_until([&] { return host_relay.is_ready(); }, std::chrono::seconds(30)));
        RelayClient& console = app->window().relay();
        ASSERT_TRUE(wait_until([&] { return console.is_ready(); }, std::chrono::seconds(30)))
            << console.status_detail();
        const auto bia = add_technician(relay, "bia", "Bia Lima", false);
        ASSERT_TRUE(console.change_password("bia", bia.provisional_password, "", PASSWORD));
        ASSERT_EQ(console.login_technician("bia", PASSWORD, ""), "Bia Lima");
        ASSERT_TRUE(wait_until([&] { return app->window().technician_signed_in(); }));
    }

    // The window is destroyed first, so its sessions and relay client end before the host stops.
    // The host's relay client is torn down last, and the fixture members then go in reverse
    // declaration order.
    void TearDown() override {
        app.reset();
        if (host) {
            host->stop();
        }
        host_home.destroy_client();
    }

    const std::string& host_id() const { return host_home.identity.device_id; }

    // A reference to the PKI shared across tests; its CA file goes into both the host's and the
    // window's relay config.
    const RelayPki& pki = shared_relay_pki();
    TempDir server_dir;
    RelayServerProcess relay;
    Installation host_home;
    // Shared with the host options built in SetUp.
    std::shared_ptr<VirtualDesktop> desktop;
    RecordingHostEvents host_events;
    std::shared_ptr<KnownPeers> host_peers;
    std::uint16_t discovery_port;
    // Declared after host_events, host_peers and desktop, so the host is destroyed before the
    // objects it was given.
    std::unique_ptr<HostService> host;
    std::unique_ptr<AppFixture> app;
};

// With nothing announced on the LAN, the click falls back to the relay. The session opens within
// 30 s, and the tab title turns to the host's name once connected.
TEST_F(RelayConnect, computer_missing_on_the_lan_is_reached_through_the_relay) {
    MainWindow& window = app->window();
    fill_form(window, host_id(), host->current_pin());
    window.dashboard()->connect_button()->click();
    EXPECT_EQ(window.dashboard()->connect_button()->text(), QStringLiteral("Localizando…"));
    ASSERT_TRUE(wait_until([&] { return window.sessions_page()->sessions().size() == 1; },
                           std::chrono::seconds(30)));
    QTabWidget* tabs = window.sessions_page()->session_tabs();
    ASSERT_TRUE(wait_until([&] { return tabs->tabText(0) == QStringLiteral("●  caixa-loja"); },
                           std::chrono::seconds(20)))
        << tabs->tabText(0).toStdString();
    // The host's consent prompt is asked once, and its second argument names the Internet route
    // followed by the signed-in technician's name.
    const auto asked = host_events.named("ask_accept");
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].args[1], "Internet • Bia Lima");
    // After the first contact through the relay, the window has recorded the host's public key
    // under "target:" plus its ID.
    EXPECT_EQ(window.known_peers()->expected("target:" + host_id()),
              host_home.identity.public_key());
    EXPECT_TRUE(window.dashboard()->connect_button()->isEnabled());
}

TEST_F(RelayConnect, changed_host_key_blocks_the_relay_connection) {
    MainWindow& window = app->window();
    // A freshly generated key stored under the host's ID, so the real host's key will not match
    // what the window expects.
    const std::string other_key = base64url_encode(Ed25519PrivateKey::generate().public_raw());
    window.known_peers()->remember("target:" + host_id(), other_key, "caixa-antiga");

    fill_form(window, host_id(), host->current_pin());
    window.dashboard()->connect_button()->click();
    // The key mismatch ends the attempt with a Critical box, found by polling for up to 30 s.
    ASSERT_TRUE(wait_until([] { return top_level_of_type<QMessageBox>() != nullptr; },
                           std::chrono::seconds(30)));
    QMessageBox* box = top_level_of_type<QMessageBox>();
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Ondalume"));
    EXPECT_EQ(box->text(),
              QStringLiteral("Não foi possível conectar a esse ID.\n\nO computador não foi "
                             "encontrado na rede local e a tentativa pelo servidor não foi "
                             "concluída.\n\nDetalhe: A identidade conhecida do computador remoto "
                             "mudou. Conexão bloqueada."));
    EXPECT_TRUE(window.sessions_page()->sessions().empty());
    EXPECT_TRUE(window.dashboard()->connect_button()->isEnabled());
    EXPECT_EQ(window.dashboard()->connect_button()->text(), QStringLiteral("Conectar"));
    // The attempt stops before the host asks for consent, and the wrong key that was stored is
    // left as it was.
    EXPECT_EQ(host_events.count("ask_accept"), 0U);
    EXPECT_EQ(window.known_peers()->expected("target:" + host_id()), other_key);
    close_box(box);
}

}  // namespace
}  // namespace ondalume::test
