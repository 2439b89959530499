// An admitted session over real sockets: the screen stream, input on the virtual desktop,
// monitor and quality changes, chat and clipboard, uploads, downloads and listings.
#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "imaging/jpeg.hpp"
#include "protocol/errors.hpp"
#include "security/crypto.hpp"
#include "tests/host/host_harness.hpp"

namespace ondalume {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostFixture;

// Big-endian 32-bit read from the four bytes at `at`, unchecked.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// Big-endian 16-bit read; b[at] is promoted to int before the shift.
std::uint16_t be16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The next screen frame (S or T), skipping messages.
Frame next_screen_frame(test::TestController& controller) {
    // Blocks frame by frame; every frame that is not 'S' or 'T' goes, in order, to
    // controller.skipped for the test to look at afterwards.
    for (;;) {
        Frame frame = controller.next_frame();
        if (frame.kind == 'S' || frame.kind == 'T') {
            return frame;
        }
        controller.skipped.push_back(std::move(frame));
    }
}

// Default capabilities bring an 'S' key frame of 640 x 400, then a one-pixel change at (13, 21)
// comes as an 8 x 8 'T' at (8, 16), each coordinate rounded down to a multiple of 8.
TEST(HostStream, first_frame_is_a_key_frame_and_a_small_change_comes_as_an_aligned_tile) {
    HostFixture fixture({{0, 0, 640, 400, true}});
    auto controller = fixture.admit();
    Frame first = next_screen_frame(*controller);
    ASSERT_EQ(first.kind, 'S');
    EXPECT_EQ(be32(first.payload, 0), 640u);
    EXPECT_EQ(be32(first.payload, 4), 400u);
    Image picture;
    JpegDecoder decoder;
    // The JPEG starts after the two 32-bit sizes.
    auto size = decoder.decode(ByteView(first.payload).subspan(8), picture);
    EXPECT_EQ(size.width, 640);
    EXPECT_EQ(size.height, 400);

    fixture.desktop->fill({13, 21, 1, 1}, {250, 250, 250});
    Frame tile = next_screen_frame(*controller);
    ASSERT_EQ(tile.kind, 'T');
    EXPECT_EQ(be32(tile.payload, 8), 640u);   // frame width
    EXPECT_EQ(be16(tile.payload, 16), 8u);    // x
    EXPECT_EQ(be16(tile.payload, 18), 16u);   // y
    EXPECT_EQ(be16(tile.payload, 20), 8u);    // width
    EXPECT_EQ(be16(tile.payload, 22), 8u);    // height
}

// Admitted with only resume, the host sends changes as 'S' frames and no cursor messages.
TEST(HostStream, without_tiles_and_cursor_capabilities_only_key_frames_flow) {
    HostFixture fixture({{0, 0, 320, 200, true}});
    auto controller = fixture.admit({"resume"});
    EXPECT_EQ(next_screen_frame(*controller).kind, 'S');
    // A pointer move that, with the cursor capability, would produce a cursor message.
    fixture.desktop->move_to(10, 10);
    fixture.desktop->fill({5, 5, 4, 4}, {200, 10, 10});
    EXPECT_EQ(next_screen_frame(*controller).kind, 'S');
    // Everything skipped while waiting for the screen frames must be a 'J' message, and none of
    // them a cursor one.
    for (const auto& frame : controller->skipped) {
        ASSERT_EQ(frame.kind, 'J');
        EXPECT_NE(recv_json_payload(frame.payload)["type"], "cursor");
    }
}

// Cursor messages give pointer positions relative to the selected first monitor, and -1, -1 once
// the pointer leaves it.
TEST(HostStream, cursor_messages_follow_the_pointer_relative_to_the_monitor) {
    HostFixture fixture({{0, 0, 320, 200, true}, {320, 0, 320, 200, false}});
    auto controller = fixture.admit();
    fixture.desktop->move_to(30, 40);
    auto cursor = controller->next_message("cursor");
    // Earlier cursor messages may still be queued, so those not at x 30 are skipped.
    while (cursor["x"] != 30) {
        cursor = controller->next_message("cursor");
    }
    EXPECT_EQ(cursor["y"], 40);
    fixture.desktop->move_to(400, 10);  // onto the other monitor
    cursor = controller->next_message("cursor");
    // x 400 lies on the second monitor, which starts at 320.
    EXPECT_EQ(cursor["x"], -1);
    EXPECT_EQ(cursor["y"], -1);
}

// Monitor numbers start at 1, so 0 and 3 are refused on a host with two monitors.
TEST(HostStream, monitor_switch_quality_answers_and_the_owner_panel_is_painted_over) {
    HostFixture fixture({{0, 0, 320, 200, true}, {320, 0, 160, 100, false}});
    auto controller = fixture.admit({"resume"});
    next_screen_frame(*controller);

    for (int wanted : {0, 3}) {
        controller->send({{"type", "select_monitor"}, {"monitor", wanted}});
        EXPECT_EQ(controller->next_message("error")["message"],
                  "Tela solicitada não está disponível.");
    }
    // An unknown preset gets no answer, so the first quality_selected is the reply to alta.
    controller->send({{"type", "quality"}, {"preset", "ultra"}});
    controller->send({{"type", "quality"}, {"preset", "alta"}});
    auto quality = controller->next_message("quality_selected");
    EXPECT_EQ(quality["preset"], "alta");  // "ultra" got no answer before it

    // The second monitor is all white; the panel covers its left 80 columns, desktop x 320 to 399.
    fixture.desktop->fill({320, 0, 160, 100}, {255, 255, 255});
    fixture.host().set_protected_region("any", DesktopRect{320, 0, 80, 100});
    controller->send({{"type", "select_monitor"}, {"monitor", 2}});
    auto selected = controller->next_message("monitor_selected");
    EXPECT_EQ(selected["monitor"], 2);
    EXPECT_EQ(selected["screen_width"], 160);
    EXPECT_EQ(selected["screen_height"], 100);
    Frame frame;
    // Screen frames of the first monitor may still be queued, so frames are read until an 'S' 160
    // wide.
    do {
        frame = next_screen_frame(*controller);
    } while (frame.kind != 'S' || be32(frame.payload, 0) != 160);
    Image picture;
    JpegDecoder decoder;
    decoder.decode(ByteView(frame.payload).subspan(8), picture);
    auto covered = picture.view().pixel(20, 50);   // under the owner's panel
    auto visible = picture.view().pixel(140, 50);  // the technician may see this
    // Red within 12 of 0x3A under the panel and over 240 on the visible white.
    EXPECT_LT(std::abs(covered[2] - 0x3A), 12);
    EXPECT_GT(visible[2], 240);
}

// The second monitor lies left of the first at x -1920; controller coordinates are relative to it
// and clamped to it, and input on the panel, relative (100, 100) to (149, 149), is dropped.
TEST(HostInput, input_lands_on_the_selected_monitor_except_on_the_owner_panel) {
    HostFixture fixture({{0, 0, 320, 200, true}, {-1920, 0, 1920, 1080, false}});
    auto controller = fixture.admit();
    controller->send({{"type", "select_monitor"}, {"monitor", 2}});
    controller->next_message("monitor_selected");
    // Clears the events from before this input.
    fixture.desktop->clear_events();
    fixture.host().set_protected_region("panel", DesktopRect{-1920 + 100, 100, 50, 50});

    controller->send({{"type", "mouse_move"}, {"x", 0}, {"y", 0}});
    controller->send({{"type", "mouse_move"}, {"x", 5000}, {"y", -5}});  // clamped
    controller->send({{"type", "mouse_down"}, {"x", 120}, {"y", 120}});  // on the panel
    controller->send({{"type", "mouse_up"}, {"x", 120}, {"y", 120}});
    controller->send({{"type", "mouse_down"}, {"x", 10}, {"y", 10}, {"button", "right"}});
    controller->send({{"type", "mouse_up"}, {"x", 10}, {"y", 10}, {"button", "right"}});
    controller->send({{"type", "key_down"}, {"key", "Return"}});
    controller->send({{"type", "key_up"}, {"key", "meta"}});
    controller->send({{"type", "key_down"}, {"key", "numlock"}});  // no such host key
    controller->send({{"type", "scroll"}, {"delta", -1}});
    ASSERT_TRUE(fixture.desktop->wait_for_events(10, 5s));
    using E = InputEvent;
    // Traced: (0, 0) maps to (-1920, 0); (5000, -5) clamps to relative (1919, 0), desktop (-1, 0);
    // the press on the panel is dropped and its release happens at (-1, 0); the right click at
    // (10, 10) brings a move before both press and release; Return and meta arrive as enter and
    // win, numlock produces nothing, and the wheel step comes at the last pointer position: ten
    // events.
    const std::vector<E> expected{
        E::move(-1920, 0),
        E::move(-1, 0),
        E::release(MouseButton::left, -1, 0),  // released where the pointer was, not moved
        E::move(-1910, 10),
        E::press(MouseButton::right, -1910, 10),
        E::move(-1910, 10),
        E::release(MouseButton::right, -1910, 10),
        E::key_down("enter"),
        E::key_up("win"),
        E::wheel(-1, -1910, 10),
    };
    EXPECT_EQ(fixture.desktop->events(), expected);

    // A wheel step while the host pointer rests on the panel is refused.
    fixture.desktop->move_to(-1920 + 110, 110);
    fixture.desktop->clear_events();
    controller->send({{"type", "scroll"}, {"delta", 1}});
    controller->send({{"type", "key_down"}, {"key", "a"}});
    ASSERT_TRUE(fixture.desktop->wait_for_events(1, 5s));
    // Only the key event arrives; the wheel step is gone.
    EXPECT_EQ(fixture.desktop->events(), std::vector<E>{E::key_down("a")});
}

// A string where a number is expected closes the connection, and the host goes back to waiting for
// a session.
TEST(HostInput, a_coordinate_that_is_not_a_number_ends_the_session) {
    HostFixture fixture;
    auto controller = fixture.admit({"resume"});
    controller->send({{"type", "mouse_move"}, {"x", "dez"}, {"y", 1}});
    EXPECT_TRUE(controller->closed_by_host());
    ASSERT_TRUE(fixture.events.wait_for("host_session_waiting"));
}

// A blank chat is dropped; a long chat keeps 3999 x's and the two-byte é, 4000 characters, cut
// after a whole character; a clipboard of 204801 bytes and an empty one are dropped, and one of
// 204800 bytes arrives.
TEST(HostMessages, chat_and_clipboard_respect_their_limits) {
    HostFixture fixture;
    auto controller = fixture.admit();
    std::string long_chat = std::string(3999, 'x') + "é" + std::string(1000, 'y');
    controller->send({{"type", "chat"}, {"text", "   "}});
    controller->send({{"type", "chat"}, {"text", long_chat}});
    controller->send({{"type", "clipboard"}, {"text", std::string(204801, 'c')}});
    controller->send({{"type", "clipboard"}, {"text", ""}});
    controller->send({{"type", "clipboard"}, {"text", std::string(204800, 'd')}});
    // Waits for the 204800-byte clipboard, the last message sent, before counting the events.
    ASSERT_TRUE(fixture.events.wait_for("clipboard_received"));
    auto chats = fixture.events.named("chat_received");
    ASSERT_EQ(chats.size(), 1u);
    // args[1] is the chat text.
    EXPECT_EQ(chats[0].args[1], std::string(3999, 'x') + "é");
    auto clips = fixture.events.named("clipboard_received");
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].args[0].size(), 204800u);
    // The one received clipboard is the 'd' one.
    EXPECT_EQ(clips[0].args[0][0], 'd');
}

class HostFiles : public ::testing::Test {
protected:
    // Folder under the fixture's home where uploads land.
    fs::path received() const { return fixture.home / "Downloads" / "Ondalume Recebidos"; }
    // Sorted file names in that folder, or none when it does not exist yet.
    std::vector<std::string> received_names() const {
        std::vector<std::string> names;
        if (fs::exists(received())) {
            for (const auto& entry : fs::directory_iterator(received())) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Sends file_start, the content in 'U' frames of at most 262144 bytes, and file_end; an empty
    // digest means the lowercase hex SHA-256 of the content, and a negative declared size means
    // the real one.
    void upload(test::TestController& controller, const std::string& name,
                const std::string& content, std::string digest = "",
                std::int64_t declared = -1) {
        if (digest.empty()) {
            digest = hex_lower(sha256(as_bytes(content)));
        }
        controller.send({{"type", "file_start"},
                         {"name", name},
                         {"size", declared >= 0 ? declared : std::int64_t(content.size())},
                         {"sha256", digest}});
        // 600000 bytes go as 262144, 262144 and 75712; empty content sends no 'U' frame at all.
        for (std::size_t at = 0; at < content.size(); at += 262144) {
            controller.send_frame('U', as_bytes(std::string_view(content).substr(at, 262144)));
        }
        controller.send({{"type", "file_end"}, {"name", name}, {"sha256", digest}});
    }
    HostFixture fixture;
};

// Three uploads: a path loses its folder part, a second file of the same name with an uppercase
// digest is kept as "relatorio (1).pdf", and ".." is stored as "arquivo.bin", empty; each brings
// one notify event.
TEST_F(HostFiles, uploads_arrive_deduplicated_and_report_each_step) {
    auto controller = fixture.admit();
    const std::string body(600000, 'z');
    upload(*controller, "pasta/relatorio.pdf", body);
    auto first = controller->next_message("file_received");
    EXPECT_EQ(first["name"], "relatorio.pdf");
    EXPECT_EQ(first["size"], 600000);
    upload(*controller, "relatorio.pdf", "segunda",
           [] {
               std::string d = hex_lower(sha256(as_bytes("segunda")));
               std::transform(d.begin(), d.end(), d.begin(), ::toupper);
               return d;
           }());
    EXPECT_EQ(controller->next_message("file_received")["name"], "relatorio.pdf");
    upload(*controller, "..", "");
    EXPECT_EQ(controller->next_message("file_received")["name"], "arquivo.bin");
    EXPECT_EQ(received_names(),
              (std::vector<std::string>{"arquivo.bin", "relatorio (1).pdf", "relatorio.pdf"}));
    EXPECT_EQ(test::read_file(received() / "relatorio (1).pdf"), "segunda");
    EXPECT_EQ(fs::file_size(received() / "arquivo.bin"), 0u);
    EXPECT_EQ(fixture.events.count("notify"), 3u);
    // Waits for the empty upload's finished entry, the last transfer, before reading all entries.
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) {
        return e.event == "file_transfer" && e.detail.value("phase", "") == "finished" &&
               e.detail.value("size", -1) == 0;
    }));
    auto entries = fixture.log.entries();
    // The 600000-byte upload logged a started entry with exactly these three fields.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
        return e.event == "file_transfer" &&
               e.detail == nlohmann::json({{"direction", "to_client"},
                                           {"phase", "started"},
                                           {"size", 600000}});
    }));
}

// Each bad upload goes to a fresh controller and must make the host close it and keep no file in
// the folder.
TEST_F(HostFiles, bad_uploads_end_the_session_and_leave_no_file) {
    struct Case {
        const char* what;
        std::string content;
        std::string digest;
        std::int64_t declared;
    };
    const Case cases[] = {
        {"wrong digest", "abc", std::string(64, 'a'), 3},
        {"more bytes than declared", "abcdef", "", 3},
        {"digest of 63 characters", "abc", std::string(63, 'a'), 3},
        {"negative size", "", "", -5},
    };
    for (const auto& c : cases) {
        auto controller = fixture.admit({"tiles"});
        // upload turns a negative size into the content's own size, so the negative case sends
        // file_start by hand.
        if (c.declared == -5) {
            controller->send({{"type", "file_start"},
                              {"name", "x.bin"},
                              {"size", -5},
                              {"sha256", std::string(64, 'a')}});
        } else {
            try {
                upload(*controller, "x.bin", c.content, c.digest, c.declared);
            } catch (const ConnectionError&) {
                // The host may hang up before the rest of the upload is sent; that is the point.
            }
        }
        EXPECT_TRUE(controller->closed_by_host()) << c.what;
        EXPECT_TRUE(received_names().empty()) << c.what;
    }
    // At least one case is logged as a failed transfer.
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) {
        return e.event == "file_transfer" && e.detail.value("phase", "") == "failed";
    }));
}

// Three requests queue up: both files arrive one at a time, never interleaved, with chunks whose
// SHA-256 matches the announced one, and the missing file is cancelled.
TEST_F(HostFiles, downloads_are_served_one_after_the_other_and_missing_files_cancel) {
    test::write_file(fixture.home / "a.bin", std::string(700000, 'a'));
    test::write_file(fixture.home / "b.bin", std::string(500000, 'b'));
    auto controller = fixture.admit();
    controller->send({{"type", "request_file"}, {"path", (fixture.home / "a.bin").string()}});
    // "~/" is read relative to the home.
    controller->send({{"type", "request_file"}, {"path", "~/b.bin"}});
    controller->send({{"type", "request_file"}, {"path", "~/missing.bin"}});

    std::vector<std::string> sequence;
    std::map<std::string, Sha256> digests;
    std::string current;
    std::map<std::string, std::string> announced;
    bool cancelled = false;
    // Reads until two starts, two ends and the cancel have come; screen frames and other messages
    // are skipped.
    while (sequence.size() < 4 || !cancelled) {
        Frame frame = controller->next_frame();
        if (frame.kind == 'D') {
            ASSERT_FALSE(current.empty()) << "a chunk outside a download";
            // 'D' chunks are hashed into the digest of the download in progress.
            digests[current].update(frame.payload);
            continue;
        }
        if (frame.kind != 'J') {
            continue;
        }
        auto message = recv_json_payload(frame.payload);
        std::string type = message["type"];
        if (type == "download_start") {
            ASSERT_TRUE(current.empty()) << "two downloads interleaved";
            current = message["name"];
            announced[current] = message["sha256"];
            sequence.push_back("start " + current);
        } else if (type == "download_end") {
            sequence.push_back("end " + current);
            // The digest of the received bytes must equal the announced lowercase hex.
            EXPECT_EQ(hex_lower(digests[current].finish()), announced[current]);
            current.clear();
        } else if (type == "file_cancelled") {
            EXPECT_EQ(message["message"], "O arquivo não existe mais no computador remoto.");
            cancelled = true;
        }
    }
    ASSERT_EQ(sequence.size(), 4u);
    EXPECT_EQ(sequence[0].substr(0, 6), "start ");
    EXPECT_EQ(sequence[1], "end " + sequence[0].substr(6));
}

// A request without a path asks the person at the host; a chosen path is sent as a download, and a
// declined choice becomes file_cancelled with no message.
TEST_F(HostFiles, a_pick_by_the_person_here_sends_the_chosen_file_or_cancels) {
    test::write_file(fixture.home / "escolhido.txt", "conteúdo");
    auto controller = fixture.admit();
    controller->send({{"type", "request_file"}});
    ASSERT_TRUE(fixture.events.wait_for("ask_file"));
    fixture.events.take_file_question()->set_path((fixture.home / "escolhido.txt").string());
    EXPECT_EQ(controller->next_message("download_start")["name"], "escolhido.txt");
    controller->next_message("download_end");

    // An empty path also counts as no path and asks again.
    controller->send({{"type", "request_file"}, {"path", ""}});
    // Waits for the second ask_file event.
    ASSERT_TRUE(fixture.events.wait_for("ask_file", 2));
    fixture.events.take_file_question()->set_path(std::nullopt);
    auto cancelled = controller->next_message("file_cancelled");
    EXPECT_FALSE(cancelled.contains("message"));
}

// A listing gives the canonical path and the entries, the folder sub ahead of nota.txt although
// nota.txt sorts first by name; a file asked for as a folder gives dir_error with the path as
// sent.
TEST_F(HostFiles, listings_answer_entries_or_errors) {
    fs::create_directories(fixture.home / "Documents" / "sub");
    test::write_file(fixture.home / "Documents" / "nota.txt", "12");
    auto controller = fixture.admit();
    controller->send({{"type", "list_dir"}, {"path", "~/Documents"}});
    auto listing = controller->next_message("dir_listing");
    EXPECT_EQ(listing["path"], fs::canonical(fixture.home / "Documents").string());
    ASSERT_EQ(listing["entries"].size(), 2u);
    EXPECT_EQ(listing["entries"][0]["name"], "sub");
    // nota.txt holds "12", two bytes.
    EXPECT_EQ(listing["entries"][1]["size"], 2);
    EXPECT_FALSE(listing["truncated"].get<bool>());

    controller->send({{"type", "list_dir"}, {"path", "~/Documents/nota.txt"}});
    auto error = controller->next_message("dir_error");
    // The path comes back unexpanded, exactly as the controller sent it.
    EXPECT_EQ(error["path"], "~/Documents/nota.txt");
    EXPECT_EQ(error["message"], "Pasta não encontrada");
}

}  // namespace
}  // namespace ondalume
