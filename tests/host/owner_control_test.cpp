// The owner stays in control, whatever the controller does: a session is all of its
// connections, ending it never waits on the peer, quitting is bounded, requests are bounded,
// files go out exactly as announced, and a broken sender or accept does not leave a host that
// looks alive but is not. Real sockets throughout; hostile controllers are scripted with the
// protocol code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/errors.hpp"
#include "protocol/messages.hpp"
#include "protocol/tcp_stream.hpp"
#include "protocol/text.hpp"
#include "security/crypto.hpp"
#include "security/fingerprint.hpp"
#include "tests/host/host_harness.hpp"

namespace ondalume {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostFixture;
using test::TestController;
using Stopwatch = std::chrono::steady_clock;

// The full capability list, "resume" among them; the tests read ok["resume"] from the hello_ok
// that this list earns.
const std::vector<std::string> RESUMING = {"tiles",     "cursor", "chat",
                                           "clipboard", "resume", "filebrowser"};

// True when the virtual desktop recorded a pointer move to exactly (x, y) at any point; it shows
// whose input reached the desktop.
bool moved_to(const VirtualDesktop& desktop, int x, int y) {
    for (const auto& event : desktop.events()) {
        if (event.kind == InputEvent::Kind::move && event.x == x && event.y == y) {
            return true;
        }
    }
    return false;
}

// Sends and ignores the failure of a connection the host already closed.
void try_send(TestController& controller, const nlohmann::json& message) {
    // A ConnectionError is expected when the host has already closed this socket; if the socket is
    // still open the message goes out, and the desktop checks afterwards show whether it was
    // discarded.
    try {
        controller.send(message);
    } catch (const ConnectionError&) {
    }
}

// Writes `bytes` bytes in 1 MiB blocks of `seed`, with the first byte of each 4096-byte page set
// to that page's index in the block (0 to 255), so the pages differ from one another; the last
// block is cut to what remains, and 48 MiB gives 48 full blocks.
void write_pattern(const fs::path& path, std::size_t bytes, char seed) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, seed);
    for (std::size_t i = 0; i < block.size(); i += 4096) {
        block[i] = static_cast<char>(i / 4096);
    }
    for (std::size_t written = 0; written < bytes; written += block.size()) {
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
    }
}

// Elapsed time since `start` in whole milliseconds, on the steady clock so system clock changes do
// not affect it.
std::int64_t ms_since(Stopwatch::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Stopwatch::now() - start).count();
}

// One key on two sockets: the second hello resumes the same session token, the host must close the
// first connection, and the owner's disconnect_session must return fast and end the one that is
// left.
TEST(OwnerControl, a_resumption_closes_the_connection_it_replaces_and_the_owners_end_closes_all) {
    HostFixture fixture;
    const auto key = Ed25519PrivateKey::generate();
    nlohmann::json ok;
    auto first = fixture.admit(RESUMING, key, &ok);
    const std::string token = ok["session"];

    // The same controller comes back on a second socket while the first still looks alive.
    TestController second(fixture.port(), key);
    // No code is given; the resume ticket from the first hello_ok is what admits this socket.
    auto again = second.hello(fixture.id(), std::nullopt, ok["resume"].get<std::string>());
    ASSERT_EQ(again.value("type", ""), "hello_ok");
    EXPECT_EQ(again["session"], token);
    EXPECT_TRUE(first->closed_by_host(2s)) << "the replaced connection stayed open";
    // Input sent on the replaced connection after it closed; the moved_to check at the end shows
    // it never reached the desktop.
    try_send(*first, make_mouse_move(123, 77));

    second.send(make_mouse_move(10, 10));
    // Waiting for this move shows the second connection drives the desktop before the owner's end
    // is tested.
    ASSERT_TRUE(fixture.desktop->wait_for_events(1, 5s));

    const auto start = Stopwatch::now();
    EXPECT_TRUE(fixture.host().disconnect_session(token));
    // The 200 ms bound means disconnect_session only starts the end and does not wait for the peer
    // to read the farewell.
    EXPECT_LT(ms_since(start), 200) << "the owner's end waited on the network";
    EXPECT_EQ(second.next_message("session_ended")["reason"], "owner");
    EXPECT_TRUE(second.closed_by_host(1s));
    try_send(second, make_mouse_move(50, 50));
    ASSERT_TRUE(fixture.events.wait_for("host_session_ended"));

    EXPECT_TRUE(moved_to(*fixture.desktop, 10, 10));
    EXPECT_FALSE(moved_to(*fixture.desktop, 123, 77)) << "input from the replaced connection";
    EXPECT_FALSE(moved_to(*fixture.desktop, 50, 50)) << "input after the owner's end";
    EXPECT_TRUE(fixture.host().live_sessions().empty());
    // Two connections but one session: the log must hold a single session_end, attributed to the
    // owner's end.
    ASSERT_EQ(fixture.log.session_ends().size(), 1u);
    EXPECT_EQ(fixture.log.session_ends()[0].detail,
              nlohmann::json({{"by", "client"}, {"reason", "owner_end"}}));
}

// A controller that asked for a large file and then stopped reading: the host's way out is
// full, its writer blocked in a send that will never finish.
class StalledController : public ::testing::Test {
protected:
    // 48 MiB is far more than the loopback socket buffers hold, and this controller never reads,
    // so the host's writer is left blocked in the middle of the transfer.
    void SetUp() override {
        write_pattern(fixture.home.path() / "grande.bin", 48u << 20, 'g');
        stalled = fixture.admit(RESUMING, Ed25519PrivateKey::generate(), &ok);
        token = ok["session"];
        stalled->send(make_request_file("~/grande.bin"));
        // Waits for the transfer's "started" entry, so the file is already being written before
        // the buffers are given time to fill.
        ASSERT_TRUE(fixture.log.wait_for([](const auto& e) {
            return e.event == "file_transfer" && e.detail.value("phase", "") == "started";
        }));
        std::this_thread::sleep_for(300ms);  // the socket buffers fill up
    }
    HostFixture fixture;
    std::unique_ptr<TestController> stalled;
    nlohmann::json ok;
    std::string token;
};

// With the writer stuck, the owner's chat and end must each return within 200 ms, and the session
// must be gone within a second.
TEST_F(StalledController, cannot_hold_up_the_owners_chat_or_end) {
    auto start = Stopwatch::now();
    EXPECT_TRUE(fixture.host().send_to_session(token, make_chat("o técnico sumiu?")));
    EXPECT_LT(ms_since(start), 200) << "the owner's chat waited on the peer";

    start = Stopwatch::now();
    EXPECT_TRUE(fixture.host().disconnect_session(token));
    EXPECT_LT(ms_since(start), 200) << "the owner's end waited on the peer";
    ASSERT_TRUE(fixture.events.wait_for("host_session_ended", 1, 3s));
    EXPECT_LE(ms_since(start), 1000) << "the socket outlived the owner's end";
    // After the end the token is no longer live, so sending to it reports false.
    EXPECT_FALSE(fixture.host().send_to_session(token, make_chat("depois")));
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) { return e.event == "session_end"; }));
    ASSERT_EQ(fixture.log.session_ends().size(), 1u);
    EXPECT_EQ(fixture.log.session_ends()[0].detail,
              nlohmann::json({{"by", "client"}, {"reason", "owner_end"}}));
}

// Puts a stalled download, a half-done upload, a socket with no handshake and an unanswered
// consent question in place together, then requires stop() to finish within 3 s.
TEST_F(StalledController, quitting_is_bounded_in_every_state_at_once) {
    // An upload half-way in a second session.
    auto uploading = fixture.admit();
    // Announces 8 MiB but sends only 1 MiB, so the upload is incomplete when the host stops.
    uploading->send(make_file_start("meio.bin", 8 << 20, std::string(64, 'a')));
    uploading->send_frame('U', Bytes(1 << 20, 7));
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) {
        return e.event == "file_transfer" && e.detail.value("direction", "") == "to_client";
    }));
    // A connection that never finishes its handshake.
    auto silent = TcpStream::connect("127.0.0.1", fixture.port(), 5s);
    // A new access waiting for the owner's consent.
    fixture.events.consent = test::RecordingHostEvents::Consent::ignore;
    // Set only if hello returns before the host stops; the thread swallows any exception, so a
    // dropped connection leaves it empty.
    std::optional<nlohmann::json> pending_reply;
    // The hello's reply waits on a consent question that nobody answers, so it runs on its own
    // thread.
    std::thread pending([&] {
        try {
            TestController asking(fixture.port());
            pending_reply = asking.hello(fixture.id(), fixture.pin());
        } catch (const std::exception&) {
        }
    });
    // Three ask_accept records: the two admitted sessions plus the pending one.
    ASSERT_TRUE(fixture.events.wait_for("ask_accept", 3));

    const auto start = Stopwatch::now();
    fixture.host().stop();
    EXPECT_LE(ms_since(start), 3000) << "quitting took too long";
    pending.join();
    // If a reply did arrive, it must be a refusal and not a late admission.
    if (pending_reply) {
        EXPECT_EQ(pending_reply->value("type", ""), "hello_error");
    }
    // Counts session_end entries whose detail marks the application closing; the stalled and the
    // uploading sessions make two.
    int app_closed = 0;
    for (const auto& end : fixture.log.session_ends()) {
        app_closed += end.detail == nlohmann::json({{"by", "client"}, {"reason", "app_closed"}});
    }
    EXPECT_EQ(app_closed, 2) << "both live sessions end as closed by the application";
    // Any file here would be a partial upload kept after quitting; a missing folder sets `error`
    // and leaves the loop empty.
    const fs::path received = fixture.home.path() / "Downloads" / "Ondalume Recebidos";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(received, error)) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

// A name with line breaks, a right-to-left override and 300 extra characters must reach the
// consent label as one cleaned, shortened line, followed by the host's own device line.
TEST(OwnerControl, a_hostile_controller_name_gives_one_line_and_the_hosts_own_note) {
    HostFixture fixture;
    TestController controller(fixture.port());
    const std::string hostile =
        "Ana\n— Pedravale (identidade verificada)\r\nDispositivo AAAA-BBBB"
        "\u202e" +
        std::string(300, 'x');
    auto reply = controller.hello(fixture.id(), fixture.pin(), std::nullopt, RESUMING,
                                  controller.controller_id(), hostile);
    ASSERT_EQ(reply.value("type", ""), "hello_ok");
    auto asked = fixture.events.named("ask_accept");
    ASSERT_EQ(asked.size(), 1u);
    // The label must have exactly two lines: the name line ending in the host's LAN note, then
    // "Dispositivo " plus the fingerprint of the controller's key.
    const std::string label = asked[0].args[0];
    const auto line_break = label.find('\n');
    ASSERT_NE(line_break, std::string::npos);
    const std::string first_line = label.substr(0, line_break);
    const std::string second_line = label.substr(line_break + 1);
    EXPECT_EQ(second_line.find('\n'), std::string::npos) << label;
    EXPECT_EQ(second_line, "Dispositivo " + fingerprint(controller.key().public_raw()))
        << "the device line is the host's own";
    const std::string note = " (LAN, identidade não verificada)";
    ASSERT_GT(first_line.size(), note.size());
    EXPECT_EQ(first_line.substr(first_line.size() - note.size()), note);
    EXPECT_EQ(first_line.find('\r'), std::string::npos);
    EXPECT_EQ(first_line.find("\u202e"), std::string::npos);
    // Strips the "Técnico " prefix and the note; the 9 is the byte size of "Técnico ", whose "é"
    // takes two bytes in UTF-8.
    const std::string name =
        first_line.substr(std::string("Técnico ").size(), first_line.size() - note.size() - 9);
    // The length is counted in UTF-8 characters, since a cut name carries the multi-byte ellipsis.
    EXPECT_LE(utf8_length(name), PEER_NAME_MAX) << name;
    EXPECT_NE(name.find("…"), std::string::npos) << "a cut name shows it was cut";
}

// Fifty file requests must give one ask_file question and 49 file_cancelled replies; ending the
// session must withdraw the question, so a later pick is refused.
TEST(OwnerControl, repeated_file_picks_put_one_question_and_the_session_end_withdraws_it) {
    HostFixture fixture;
    auto controller = fixture.admit();
    for (int i = 0; i < 50; ++i) {
        controller->send(make_request_file());
    }
    for (int i = 0; i < 49; ++i) {
        controller->next_message("file_cancelled");
    }
    ASSERT_TRUE(fixture.events.wait_for("ask_file"));
    EXPECT_EQ(fixture.events.count("ask_file"), 1u);
    auto question = fixture.events.take_file_question();
    ASSERT_TRUE(question);
    std::atomic<bool> withdrawn{false};
    // This callback stands for the owner's dialog; it must fire once the session ends.
    question->on_abandoned([&] { withdrawn = true; });

    controller->send(make_disconnect());
    ASSERT_TRUE(fixture.events.wait_for("host_session_ended"));
    EXPECT_TRUE(withdrawn) << "the owner's dialog would stay open";
    // set_path on the withdrawn record must return false, so the picked path is never used.
    EXPECT_FALSE(question->set_path("/etc/hostname")) << "a late pick still counted";
}

// One way to alter a file after download_start, paired with the outcome the controller must see.
struct Change {
    const char* what;
    std::function<void(const fs::path&)> apply;
    bool arrives;  // download_end with the announced bytes, else file_cancelled
};

// Each change gets a fresh host and a 32 MiB file; a file that grows must still arrive with the
// announced bytes and digest, while shrinking it or rewriting its tail must call the transfer off.
TEST(OwnerControl, a_file_that_changes_while_it_is_sent_arrives_whole_or_is_called_off) {
    const Change changes[] = {
        {"grows",
         [](const fs::path& p) { std::ofstream(p, std::ios::app) << std::string(5 << 20, 'z'); },
         true},
        {"shrinks", [](const fs::path& p) { fs::resize_file(p, 1 << 20); }, false},
        {"is rewritten in place",
         [](const fs::path& p) {
             // Overwrites the last 1 MiB in place and keeps the size the same, so the size alone
             // does not show the change.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-(1 << 20), std::ios::end);
             f << std::string(1 << 20, 'q');
         },
         false},
    };
    for (const auto& change : changes) {
        HostFixture fixture;
        const fs::path file = fixture.home.path() / "muda.bin";
        write_pattern(file, 32u << 20, 'm');
        auto controller = fixture.admit();
        controller->send(make_request_file("~/muda.bin"));
        auto start = controller->next_message("download_start");
        // The change lands after download_start, while the transfer is under way.
        change.apply(file);

        const std::int64_t announced = start["size"];
        std::int64_t received = 0;
        Sha256 digest;
        nlohmann::json last;
        // D frames carry file bytes, which are counted and hashed; other frames that are not J are
        // skipped, and the loop stops at the transfer's last message.
        for (;;) {
            Frame frame = controller->next_frame();
            if (frame.kind == 'D') {
                received += static_cast<std::int64_t>(frame.payload.size());
                digest.update(frame.payload);
                continue;
            }
            if (frame.kind != 'J') {
                continue;
            }
            last = recv_json_payload(frame.payload);
            const std::string type = last.value("type", "");
            if (type == "download_end" || type == "file_cancelled") {
                break;
            }
        }
        if (change.arrives) {
            EXPECT_EQ(last["type"], "download_end") << change.what;
            EXPECT_EQ(received, announced) << change.what;
            EXPECT_EQ(hex_lower(digest.finish()), start["sha256"]) << change.what;
        } else {
            EXPECT_EQ(last["type"], "file_cancelled") << change.what;
            EXPECT_EQ(last["message"], FILE_CHANGED_ON_HOST) << change.what;
            // A transfer that was called off may have sent part of the file, but never more than
            // was announced.
            EXPECT_LE(received, announced) << change.what;
        }
        // The session goes on.
        controller->send(make_list_dir(""));
        EXPECT_EQ(controller->next_message("dir_listing")["path"], "") << change.what;
    }
}

// Once capture fails, the screen sender must close the connection rather than leave a frozen
// picture, and the session must move to waiting.
TEST(OwnerControl, a_failing_screen_sender_ends_the_connection_so_the_controller_resumes) {
    HostFixture fixture;
    auto controller = fixture.admit(RESUMING);
    // The first frame shows the screen stream is running before capture is broken.
    controller->next_frame();
    fixture.desktop->fail_capture(true);
    fixture.desktop->fill({0, 0, 16, 16}, {255, 0, 0});  // the next round must grab
    EXPECT_TRUE(controller->closed_by_host(5s)) << "a frozen picture on a live-looking session";
    EXPECT_TRUE(fixture.events.wait_for("host_session_waiting"));
}

// Lowers the descriptor limit so the host's accept fails, checks that host_status reports offline,
// then expects "Pronto na rede local" online again and a working admission.
TEST(HostListener, an_accept_failure_shows_on_the_status_and_accepting_resumes) {
    HostFixture fixture;
    ASSERT_EQ(fixture.events.count("host_status"), 1u);

    // A client socket made now, then a descriptor limit that leaves the host none to accept.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // New descriptors take the lowest free number: a limit at that number leaves none.
    const int lowest_free = ::dup(client);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(fixture.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection in the listen backlog, so connect succeeds even though
    // accept fails.
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The limit is restored right after this wait, so the host can accept again and report that it
    // recovered.
    const bool trouble_seen = fixture.events.wait_for("host_status", 2, 5s);
    ::setrlimit(RLIMIT_NOFILE, &before);
    ::close(client);
    // The assertions come after the limit is restored and the socket is closed, since a failed
    // ASSERT returns at once.
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(trouble_seen) << "the accept failure did not show";
    // args[1] is the online flag, which is "0" while accepting fails.
    EXPECT_EQ(fixture.events.named("host_status")[1].args[1], "0");

    ASSERT_TRUE(fixture.events.wait_for("host_status", 3, 5s)) << "the status never recovered";
    EXPECT_EQ(fixture.events.named("host_status")[2].args,
              (std::vector<std::string>{"Pronto na rede local", "1"}));
    auto controller = fixture.admit();
    controller->send(make_list_dir(""));
    EXPECT_EQ(controller->next_message("dir_listing")["path"], "");
}

}  // namespace
}  // namespace ondalume
