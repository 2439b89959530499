// The session engine against a scripted host: replies and payloads the real host never sends
// (odd first replies, tiles of another frame size, messages with members left out).

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <tuple>

#include <gtest/gtest.h>

#include "app/controller/engine/download_receiver.hpp"
#include "app/controller/engine/session_engine.hpp"
#include "imaging/jpeg.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "security/crypto.hpp"
#include "tests/controller/controller_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {
namespace {

// Fills the whole image with one colour and encodes it at quality 90. The decoded pixels only come
// close to that colour, so checks on JPEG areas go through is_colour.
Bytes solid_jpeg(int width, int height, Bgrx colour) {
    Image image(width, height);
    fill_rect(image.mutable_view(), {0, 0, width, height}, colour);
    JpegEncoder encoder;
    auto jpeg = encoder.encode(image, 90);
    return Bytes(jpeg.begin(), jpeg.end());
}

// A successful first reply with no monitor list. The tile test shows that the engine then reports
// one monitor of the announced screen size.
nlohmann::json hello_ok(int width, int height) {
    HelloOk reply;
    reply.host = "bancada";
    reply.session = "lan-scripted";
    reply.screen_width = width;
    reply.screen_height = height;
    reply.resume = "";  // no resumption for scripted sessions
    return make_hello_ok(reply);
}

// Reads until the controller goes away.
void drain(SecureChannel& channel) {
    // Keeps the scripted host reading until recv_frame throws, which a closed channel causes, so
    // the connection ends from the controller's side. Every exception is swallowed so that the
    // host's thread returns quietly.
    try {
        for (;;) {
            recv_frame(channel);
        }
    } catch (const std::exception&) {
    }
}

// events is declared before engine. Members are destroyed in reverse order, so the engine goes
// first while the RecordingSessionEvents it holds a pointer to still exists.
struct Scripted {
    RecordingSessionEvents events;
    std::unique_ptr<SessionEngine> engine;

    // Only builds the engine. Tests call start() themselves, which lets them set a frame_hook on
    // events before any frame can arrive.
    void open(std::uint16_t port, SessionOptions options = {}) {
        PeerRecord peer;
        peer.name = "bancada";
        peer.ip = "127.0.0.1";
        peer.port = port;
        engine =
            std::make_unique<SessionEngine>(std::move(peer), "123456789", "024680", test_identity(),
                                            "Ana", &events, SessionCallbacks{}, std::move(options));
    }
};

// Compares the pixel's blue, green and red bytes, stored in that order. Each must be within 8 of
// the wanted colour, which allows for JPEG loss.
bool is_colour(const Image& image, int x, int y, Bgrx colour) {
    const std::uint8_t* p = image.view().pixel(x, y);
    return std::abs(p[0] - colour.b) <= 8 && std::abs(p[1] - colour.g) <= 8 &&
           std::abs(p[2] - colour.r) <= 8;
}

// Of the three tiles, the first comes before any key frame and the third names a 32 x 20 frame
// while the picture is 64 x 40. Only the green 16 x 16 tile at (16, 8) lands: one applied, two
// dropped. That gives just two frame events, from the key frame and that tile.
TEST(ScriptedSession, tiles_apply_only_to_a_picture_of_their_frame_size) {
    const Bgrx blue = rgb(0, 0, 220), green = rgb(0, 200, 0), red = rgb(230, 0, 0);
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json&) {
        send_json(channel, hello_ok(1280, 800));
        // Before any key frame: nothing to paste into.
        send_frame(channel, 'T', pack_tile({1280, 800, 64, 40, 0, 0, 8, 8}, solid_jpeg(8, 8, red)));
        send_frame(channel, 'S', pack_screen_frame(1280, 800, solid_jpeg(64, 40, blue)));
        send_frame(channel, 'T',
                   pack_tile({1280, 800, 64, 40, 16, 8, 16, 16}, solid_jpeg(16, 16, green)));
        // The host scaled differently meanwhile: this tile belongs to a 32 x 20 frame.
        send_frame(channel, 'T', pack_tile({1280, 800, 32, 20, 0, 0, 8, 8}, solid_jpeg(8, 8, red)));
        send_json(channel, make_chat("fim"));
        drain(channel);
    });
    Scripted session;
    session.open(host.port());
    session.engine->start();
    // The chat is sent last on the same channel, so once it arrives every frame sent before it has
    // been handled.
    ASSERT_TRUE(session.events.wait_for({"chat", {"fim"}}));

    // No monitors in hello_ok: one monitor of the announced size.
    EXPECT_TRUE(session.events.has({"monitors_changed", {"1", "Tela 1:1280x800"}}));
    EXPECT_EQ(session.events.texts("frame"), (std::vector<std::string>{"64x40", "64x40"}));
    auto picture = session.events.last_frame();
    ASSERT_TRUE(picture);
    // (20, 12) falls inside the green tile's span of x 16 to 31 and y 8 to 23. (2, 2) and (60, 36)
    // lie outside it and keep the key frame's blue.
    EXPECT_TRUE(is_colour(*picture, 20, 12, green));
    EXPECT_TRUE(is_colour(*picture, 2, 2, blue));
    EXPECT_TRUE(is_colour(*picture, 60, 36, blue));
    const PictureStats stats = session.engine->picture_stats();
    EXPECT_EQ(stats.key_frames, 1u);
    EXPECT_EQ(stats.tiles_applied, 1u);
    EXPECT_EQ(stats.tiles_dropped, 2u);
    EXPECT_EQ(session.engine->remote_size(), (Size{1280, 800}));
    session.engine->disconnect();
}

// The tile must be painted into a new image. The first picture handed out keeps the key frame's
// blue at (4, 4), the second shows the tile's green there, and the two pointers differ.
TEST(ScriptedSession, each_frame_hands_out_a_picture_of_its_own) {
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json&) {
        send_json(channel, hello_ok(64, 40));
        send_frame(channel, 'S', pack_screen_frame(64, 40, solid_jpeg(64, 40, rgb(0, 0, 220))));
        send_frame(channel, 'T',
                   pack_tile({64, 40, 64, 40, 0, 0, 16, 16}, solid_jpeg(16, 16, rgb(0, 200, 0))));
        send_json(channel, make_chat("fim"));
        drain(channel);
    });
    Scripted session;
    std::vector<std::shared_ptr<const Image>> pictures;
    // The hook keeps each shared_ptr, so the first picture stays alive to be compared after the
    // second one arrives.
    session.events.frame_hook = [&](const std::shared_ptr<const Image>& p) {
        pictures.push_back(p);
    };
    session.open(host.port());
    session.engine->start();
    ASSERT_TRUE(session.events.wait_for({"chat", {"fim"}}));
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_NE(pictures[0].get(), pictures[1].get());
    EXPECT_TRUE(is_colour(*pictures[0], 4, 4, rgb(0, 0, 220)));  // untouched by the tile
    EXPECT_TRUE(is_colour(*pictures[1], 4, 4, rgb(0, 200, 0)));
    session.engine->disconnect();
}

// One first reply to the hello, and the exact failure text the engine must report for it. The name
// becomes the test's name.
struct FirstReply {
    const char* name;
    std::function<void(SecureChannel&)> reply;
    std::string failure;
};

class ScriptedFirstReply : public testing::TestWithParam<FirstReply> {};

TEST_P(ScriptedFirstReply, becomes_the_failure_text) {
    const FirstReply& param = GetParam();
    // Before answering, the host checks what the engine's hello carries: the code, the
    // technician's name, the controller's ID, the capabilities, and no resume member on a first
    // connection.
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json& hello) {
        EXPECT_EQ(hello.value("pin", ""), "024680");
        EXPECT_EQ(hello.value("controller", ""), "Ana");
        EXPECT_EQ(hello.value("controller_id", ""), "987654321");
        EXPECT_EQ(hello["caps"], controller_caps_json());
        EXPECT_FALSE(hello.contains("resume"));
        param.reply(channel);
        drain(channel);
    });
    Scripted session;
    session.open(host.port());
    session.engine->start();
    ASSERT_TRUE(session.events.wait_for_name("failed"));
    EXPECT_EQ(session.events.texts("failed"), std::vector<std::string>{param.failure});
}

// A screen frame in place of JSON is an invalid reply. A hello_error without a message falls back
// to the default refusal. Any other type that has a message passes that message on as the failure.
INSTANTIATE_TEST_SUITE_P(
    Replies, ScriptedFirstReply,
    testing::Values(FirstReply{"not_json",
                               [](SecureChannel& c) {
                                   send_frame(c, 'S', pack_screen_frame(1, 1, {}));
                               },
                               std::string(HELLO_REPLY_INVALID)},
                    FirstReply{"error_without_message",
                               [](SecureChannel& c) {
                                   send_json(c, {{"type", "hello_error"}});
                               },
                               std::string(HELLO_REFUSED_DEFAULT)},
                    FirstReply{"other_type_with_message",
                               [](SecureChannel& c) {
                                   send_json(c, {{"type", "busy"}, {"message", "Ocupado."}});
                               },
                               "Ocupado."}),
    [](const testing::TestParamInfo<FirstReply>& param_info) { return param_info.param.name; });

// Each message tests one default of its receiver. Per the expected list, blank chat, the oversized
// clipboard, the empty clipboard and quality_selected leave no record here. Chat is trimmed and
// cut to 4000 characters, a cursor without coordinates reports -1, -1, and messages with no text
// get a fixed status.
TEST(ScriptedSession, in_session_messages_become_events_with_the_receivers_defaults) {
    // 4004 characters: the four trailing b's disappear when the chat is cut at 4000.
    const std::string long_chat = std::string(4000, 'a') + "bbbb";
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json&) {
        send_json(channel, hello_ok(64, 40));
        for (const nlohmann::json& message : std::vector<nlohmann::json>{
                 {{"type", "chat"}, {"text", "   "}},
                 {{"type", "chat"}, {"text", long_chat}},
                 {{"type", "chat"}, {"text", "  olá  "}},
                 {{"type", "clipboard"}, {"text", std::string(204801, 'x')}},
                 {{"type", "clipboard"}, {"text", ""}},
                 {{"type", "clipboard"}, {"text", "copiado"}},
                 {{"type", "cursor"}},
                 {{"type", "cursor"}, {"x", 5}, {"y", 7}},
                 {{"type", "error"}},
                 {{"type", "quality_selected"}, {"preset", "alta"}},
                 {{"type", "file_cancelled"}},
                 {{"type", "file_cancelled"}, {"message", std::string(FILE_GONE_ON_HOST)}},
                 {{"type", "file_received"}, {"name", "a.txt"}, {"size", 3}},
                 {{"type", "dir_error"}, {"path", "/x"}},
                 {{"type", "dir_listing"}, {"path", "/srv"}, {"parent", "/"}},
                 {{"type", "chat"}, {"text", "fim"}},
             }) {
            send_json(channel, message);
        }
        drain(channel);
    });
    Scripted session;
    session.open(host.port());
    session.engine->start();
    ASSERT_TRUE(session.events.wait_for({"chat", {"fim"}}));
    std::vector<SessionRecord> seen;
    for (const auto& record : session.events.records()) {
        // connected and monitors_changed come from the hello exchange, not from the messages under
        // test.
        if (record.name != "connected" && record.name != "monitors_changed") {
            seen.push_back(record);
        }
    }
    EXPECT_EQ(seen, (std::vector<SessionRecord>{
                        {"chat", {std::string(4000, 'a')}},
                        {"chat", {"olá"}},
                        {"clipboard", {"copiado"}},
                        {"cursor", {"-1", "-1"}},
                        {"cursor", {"5", "7"}},
                        {"status", {"Erro remoto."}},
                        {"status", {std::string(REMOTE_PICK_CANCELLED)}},
                        {"status", {std::string(FILE_GONE_ON_HOST)}},
                        {"status", {"Arquivo enviado: a.txt"}},
                        {"dir_error", {"Não foi possível abrir a pasta."}},
                        {"dir_listing", {"/srv"}},
                        {"chat", {"fim"}},
                    }));
    session.engine->disconnect();
}

TEST(ScriptedSession, a_hosts_texts_reach_the_status_line_as_one_clean_line) {
    // A hostile host's texts with line breaks, DEL, C1 and bidi controls, and a flood of them.
    const std::string hostile =
        "linha 1\nlinha 2\x7f\xc2\x85\xe2\x80\xae"
        "exe.pdf";
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json&) {
        send_json(channel, hello_ok(64, 40));
        for (const nlohmann::json& message : std::vector<nlohmann::json>{
                 {{"type", "error"}, {"message", hostile}},
                 {{"type", "file_cancelled"}, {"message", hostile}},
                 {{"type", "file_received"}, {"name", hostile}, {"size", 3}},
                 {{"type", "dir_error"}, {"path", "/x"}, {"message", hostile}},
                 {{"type", "error"}, {"message", std::string(100000, 'x')}},
                 {{"type", "chat"}, {"text", "fim"}},
             }) {
            send_json(channel, message);
        }
        drain(channel);
    });
    Scripted session;
    session.open(host.port());
    session.engine->start();
    ASSERT_TRUE(session.events.wait_for({"chat", {"fim"}}));
    // The line break becomes a space and every other control character is dropped, which leaves
    // one readable line.
    const std::string clean = "linha 1 linha 2 exe.pdf";
    std::vector<SessionRecord> seen;
    for (const auto& record : session.events.records()) {
        if (record.name == "status" || record.name == "dir_error") {
            seen.push_back(record);
        }
    }
    // Four records come from the hostile texts and one from the 100000-character flood. The
    // closing chat is neither status nor dir_error, so it is not counted.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], (SessionRecord{"status", {clean}}));
    EXPECT_EQ(seen[1], (SessionRecord{"status", {clean}}));
    EXPECT_EQ(seen[2], (SessionRecord{"status", {"Arquivo enviado: " + clean}}));
    EXPECT_EQ(seen[3], (SessionRecord{"dir_error", {clean}}));
    EXPECT_LE(seen[4].args.at(0).size(), 210u) << "a flood is cut to one bounded line";
    session.engine->disconnect();
}

// Ten zero bytes are too short for a tile. The reason reaches the status line, and the engine
// reports the session as established but no longer connected.
TEST(ScriptedSession, truncated_tile_ends_the_connection_with_its_reason) {
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json&) {
        send_json(channel, hello_ok(64, 40));
        send_frame(channel, 'T', Bytes(10, 0));
        drain(channel);
    });
    Scripted session;
    session.open(host.port());
    session.engine->start();
    ASSERT_TRUE(session.events.wait_for_name("disconnected"));
    EXPECT_TRUE(session.events.has({"status", {"Conexão encerrada: frame T truncado"}}));
    EXPECT_TRUE(session.engine->session_established());
    EXPECT_FALSE(session.engine->connected());
}

Bytes regions(RegionsHeader header,
              std::vector<std::tuple<int, int, int, int, RegionCoding, Bytes>> rects) {
    // Writes the header once, then each rectangle with its coding and data. Coordinates are
    // narrowed to 16 bits on the way.
    Bytes out;
    start_regions(out, header);
    for (auto& [x, y, w, h, coding, data] : rects) {
        append_region(out, std::uint16_t(x), std::uint16_t(y), std::uint16_t(w), std::uint16_t(h),
                      coding, data);
    }
    return out;
}

// Exactly w x h pixels of one colour, as one run.
Bytes indexed_run(Bgrx colour, int pixels) {
    // The layout as written here is a zero byte, the colour as red, green and blue, then the run
    // length minus one in 7-bit groups. The lowest group comes first, and every group but the last
    // has its top bit set.
    Bytes out{0, colour.r, colour.g, colour.b};
    std::uint64_t v = std::uint64_t(pixels - 1);
    // 64 pixels store 63 as the single byte 0x3F. 1024 pixels store 1023 as 0xFF followed by 0x07.
    while (v >= 0x80) {
        out.push_back(std::uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(std::uint8_t(v));
    return out;
}

// Five R frames are sent. A plain update before any picture is dropped. A key picture is made of a
// JPEG strip and an indexed strip. Then come an update with two rectangles, an empty keep-alive,
// and an update for a 32 x 20 frame, which is dropped. Only the key picture and the two-rectangle
// update emit frames and count as applied.
TEST(ScriptedSession, region_frames_paste_several_rectangles_and_keep_alives_change_nothing) {
    const Bgrx blue = rgb(0, 0, 220), green = rgb(0, 200, 0), red = rgb(230, 0, 0),
               white = rgb(255, 255, 255);
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json& hello) {
        EXPECT_TRUE(has_cap(read_caps(hello["caps"]), "regions"));
        send_json(channel, hello_ok(1280, 800));
        // Before any picture a plain update has nothing to go into; a key one starts a picture.
        send_frame(channel, 'R',
                   regions({1280, 800, 64, 40, 0},
                           {{0, 0, 8, 8, RegionCoding::indexed, indexed_run(red, 64)}}));
        send_frame(channel, 'R',
                   regions({1280, 800, 64, 40, REGIONS_FLAG_KEY},
                           {{0, 0, 64, 24, RegionCoding::jpeg, solid_jpeg(64, 24, blue)},
                            {0, 24, 64, 16, RegionCoding::indexed, indexed_run(blue, 64 * 16)}}));
        send_frame(channel, 'R',
                   regions({1280, 800, 64, 40, 0},
                           {{3, 5, 2, 3, RegionCoding::indexed, indexed_run(white, 6)},
                            {40, 30, 16, 8, RegionCoding::jpeg, solid_jpeg(16, 8, green)}}));
        send_frame(channel, 'R', regions({1280, 800, 64, 40, 0}, {}));  // the keep-alive
        // Another frame size: dropped like a tile.
        send_frame(channel, 'R',
                   regions({1280, 800, 32, 20, 0},
                           {{0, 0, 8, 8, RegionCoding::indexed, indexed_run(red, 64)}}));
        send_json(channel, make_chat("fim"));
        drain(channel);
    });
    Scripted session;
    session.open(host.port());
    session.engine->start();
    ASSERT_TRUE(session.events.wait_for({"chat", {"fim"}}));
    EXPECT_EQ(session.events.texts("frame"), (std::vector<std::string>{"64x40", "64x40"}));
    auto picture = session.events.last_frame();
    ASSERT_TRUE(picture);
    const auto exact = [&](int x, int y, Bgrx c) {
        const std::uint8_t* p = picture->view().pixel(x, y);
        return p[0] == c.b && p[1] == c.g && p[2] == c.r;
    };
    // The white 2 x 3 run covers x 3 to 4 and y 5 to 7. So (4, 7) is its far corner and (5, 5)
    // lies just outside it.
    EXPECT_TRUE(exact(3, 5, white) && exact(4, 7, white)) << "lossless pixels are exact";
    EXPECT_FALSE(exact(5, 5, white));
    EXPECT_TRUE(is_colour(*picture, 2, 2, blue));
    // (10, 30) sits in the indexed bottom strip and must be exactly blue. (2, 2) is in the JPEG
    // strip and is only close.
    EXPECT_TRUE(exact(10, 30, blue));
    EXPECT_TRUE(is_colour(*picture, 45, 33, green));
    const PictureStats stats = session.engine->picture_stats();
    EXPECT_EQ(stats.regions_applied, 2u);
    EXPECT_EQ(stats.keep_alives, 1u);
    EXPECT_EQ(stats.tiles_dropped, 2u);
    EXPECT_EQ(session.engine->remote_size(), (Size{1280, 800}));
    session.engine->disconnect();
}

// `C` records in order; a move's data is its source, {x, y}.
Bytes changes(std::vector<std::tuple<int, int, int, int, RegionCoding, Bytes>> rects) {
    Bytes out;
    for (auto& [x, y, w, h, coding, data] : rects) {
        // Only a move is written with append_move. Its two source coordinates are single bytes
        // taken from data, so this helper reaches sources up to 255.
        if (coding == RegionCoding::move) {
            append_move(out, std::uint16_t(x), std::uint16_t(y), std::uint16_t(w), std::uint16_t(h),
                        data.at(0), data.at(1));
        } else {
            append_change(out, std::uint16_t(x), std::uint16_t(y), std::uint16_t(w),
                          std::uint16_t(h), coding, data);
        }
    }
    return out;
}

// A key picture whose every row has a colour of its own: row y is (6y, 100, 0).
Bytes striped_key_picture() {
    std::vector<std::tuple<int, int, int, int, RegionCoding, Bytes>> rows;
    // Red is 6y, so the last row, 39, gets 234 and still fits in a byte. Every row stays distinct,
    // which makes a move visible.
    for (int y = 0; y < 40; ++y) {
        rows.emplace_back(0, y, 64, 1, RegionCoding::indexed,
                          indexed_run(rgb(std::uint8_t(6 * y), 100, 0), 64));
    }
    return regions({64, 40, 64, 40, REGIONS_FLAG_KEY}, rows);
}

// The C frame before any picture is dropped. After the striped key picture, moving rows 10 to 29
// up to 0 to 19 makes row 0 red 60 and row 19 red 174, while row 25 below the moved band keeps
// 150. The packed_last_palette pair reuses the palette of the packed square sent just before it,
// and (6, 30) beside the pair keeps row 30's 180.
TEST(ScriptedSession, change_frames_move_rows_and_pack_against_the_last_palette) {
    const Bytes two_colours = {1, 255, 255, 255, 0, 0, 0, 0x40, 0x80};  // white black / black white
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json& hello) {
        EXPECT_TRUE(has_cap(read_caps(hello["caps"]), "compact"));
        send_json(channel, hello_ok(64, 40));
        send_frame(channel, 'C',
                   changes({{0, 0, 8, 8, RegionCoding::move, {0, 8}}}));  // no picture yet
        send_frame(channel, 'R', striped_key_picture());
        // Rows 10 … 29 move up to 0 … 19; then a 2 x 2 lossless square sets the palette, and two
        // pixels are packed against it.
        send_frame(channel, 'C',
                   changes({{0, 0, 64, 20, RegionCoding::move, {0, 10}},
                            {0, 30, 2, 2, RegionCoding::packed, two_colours},
                            {4, 30, 2, 1, RegionCoding::packed_last_palette, {0xC0}}}));
        send_frame(channel, 'C', {});  // the keep-alive
        send_json(channel, make_chat("fim"));
        drain(channel);
    });
    Scripted session;
    session.open(host.port());
    session.engine->start();
    ASSERT_TRUE(session.events.wait_for({"chat", {"fim"}}));
    EXPECT_EQ(session.events.texts("frame"), (std::vector<std::string>{"64x40", "64x40"}));
    auto picture = session.events.last_frame();
    ASSERT_TRUE(picture);
    // Reorders the stored blue, green and red bytes as red, green and blue, to match rgb().
    const auto colour = [&](int x, int y) {
        const std::uint8_t* p = picture->view().pixel(x, y);
        return std::array<int, 3>{p[2], p[1], p[0]};
    };
    EXPECT_EQ(colour(0, 0), (std::array<int, 3>{60, 100, 0})) << "row 0 holds what row 10 held";
    EXPECT_EQ(colour(63, 19), (std::array<int, 3>{174, 100, 0}));
    EXPECT_EQ(colour(5, 25), (std::array<int, 3>{150, 100, 0})) << "rows below the move stay";
    EXPECT_EQ(colour(1, 30), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(colour(0, 31), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(colour(1, 31), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(colour(4, 30), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(colour(5, 30), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(colour(6, 30), (std::array<int, 3>{180, 100, 0}));
    const PictureStats stats = session.engine->picture_stats();
    // regions_applied counts the key picture and the one non-empty C frame. The empty C frame is
    // the keep-alive, and the early move is the one drop.
    EXPECT_EQ(stats.regions_applied, 2u);
    EXPECT_EQ(stats.keep_alives, 1u);
    EXPECT_EQ(stats.tiles_dropped, 1u);
    session.engine->disconnect();
}

// kind is the frame type that the bad payload is sent as: R unless a case sets C.
struct HostileRegions {
    const char* what;
    Bytes payload;
    std::string status;
    char kind = 'R';
};

class ScriptedHostileRegions : public testing::TestWithParam<HostileRegions> {};

// After one good key frame, each bad update must end the connection with its reason and leave the
// picture as it was. There is no second frame event, and (2, 2) is still blue even where an
// earlier rectangle in the same payload was valid and covers that pixel.
TEST_P(ScriptedHostileRegions, end_the_connection_with_a_clear_reason_and_leave_the_picture) {
    const Bgrx blue = rgb(0, 0, 220);
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json&) {
        send_json(channel, hello_ok(64, 40));
        send_frame(channel, 'S', pack_screen_frame(64, 40, solid_jpeg(64, 40, blue)));
        send_frame(channel, GetParam().kind, GetParam().payload);
        drain(channel);
    });
    Scripted session;
    session.open(host.port());
    session.engine->start();
    ASSERT_TRUE(session.events.wait_for_name("disconnected"));
    EXPECT_TRUE(session.events.has({"status", {"Conexão encerrada: " + GetParam().status}}))
        << GetParam().what;
    EXPECT_EQ(session.events.texts("frame").size(), 1u) << "a bad update changed the picture";
    auto picture = session.events.last_frame();
    ASSERT_TRUE(picture);
    EXPECT_TRUE(is_colour(*picture, 2, 2, blue));
}

// Cases are a 32 x 32 JPEG in a 16 x 16 rectangle, and an 8-wide rectangle at x 60 in a 64-wide
// frame. Then a 63-pixel run for 64 pixels, a 40000 x 40000 key picture, bytes that are not JPEG,
// and a 16-row JPEG in a 24-row strip. Last come a 12-byte header, a palette reference with none
// sent, and a move from x 60 whose 8 columns pass the frame's edge.
INSTANTIATE_TEST_SUITE_P(
    Lies, ScriptedHostileRegions,
    testing::Values(
        HostileRegions{
            "a JPEG larger than its rectangle",
            regions({64, 40, 64, 40, 0},
                    {{0, 0, 8, 8, RegionCoding::indexed, indexed_run(rgb(1, 1, 1), 64)},
                     {0, 0, 16, 16, RegionCoding::jpeg, solid_jpeg(32, 32, rgb(9, 9, 9))}}),
            "frame R inválido"},
        HostileRegions{"runs short of the rectangle",
                       regions({64, 40, 64, 40, 0}, {{0, 0, 8, 8, RegionCoding::indexed,
                                                      indexed_run(rgb(1, 1, 1), 63)}}),
                       "Imagem indexada inválida"},
        HostileRegions{"a rectangle outside the frame",
                       regions({64, 40, 64, 40, 0}, {{60, 0, 8, 8, RegionCoding::indexed,
                                                      indexed_run(rgb(1, 1, 1), 64)}}),
                       "frame R inválido"},
        HostileRegions{
            "a key picture of a thousand million pixels",
            regions({64, 40, 40000, 40000, REGIONS_FLAG_KEY},
                    {{0, 0, 8, 8, RegionCoding::indexed, indexed_run(rgb(1, 1, 1), 64)}}),
            "frame R inválido"},
        HostileRegions{
            "a JPEG that is not one",
            regions({64, 40, 64, 40, 0}, {{0, 0, 8, 8, RegionCoding::jpeg, Bytes(40, 0x11)}}),
            "Imagem JPEG inválida"},
        HostileRegions{
            "a key picture whose second strip is not a JPEG",
            regions({64, 40, 64, 40, REGIONS_FLAG_KEY},
                    {{0, 0, 64, 16, RegionCoding::jpeg, solid_jpeg(64, 16, rgb(9, 9, 9))},
                     {0, 16, 64, 24, RegionCoding::jpeg, Bytes(40, 0x11)}}),
            "Imagem JPEG inválida"},
        HostileRegions{
            "a key picture whose last strip is shorter than it claims",
            regions({64, 40, 64, 40, REGIONS_FLAG_KEY},
                    {{0, 0, 64, 16, RegionCoding::jpeg, solid_jpeg(64, 16, rgb(9, 9, 9))},
                     {0, 16, 64, 24, RegionCoding::jpeg, solid_jpeg(64, 16, rgb(9, 9, 9))}}),
            "frame R inválido"},
        HostileRegions{"a header cut short", Bytes(12, 0), "frame R inválido"},
        HostileRegions{"changes packed against a palette never sent",
                       changes({{0, 0, 8, 1, RegionCoding::packed_last_palette, {0}}}),
                       "frame C inválido", 'C'},
        HostileRegions{"a move from outside the picture, after a good one",
                       changes({{0, 0, 8, 8, RegionCoding::move, {8, 8}},
                                {0, 0, 8, 8, RegionCoding::move, {60, 0}}}),
                       "frame C inválido", 'C'},
        HostileRegions{
            "a move, then runs short of their rectangle",
            changes({{0, 0, 64, 8, RegionCoding::move, {0, 20}},
                     {0, 0, 8, 8, RegionCoding::indexed, indexed_run(rgb(1, 1, 1), 63)}}),
            "Imagem indexada inválida", 'C'}),
    [](const testing::TestParamInfo<HostileRegions>& param) {
        // Builds each test's name from what, turning every non-alphanumeric character into an
        // underscore. The cast to unsigned char keeps isalnum defined for negative char values.
        std::string name;
        for (char c : std::string(param.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

struct QualityCase {
    const char* preset;
    std::vector<std::string> host_saw;
};

class ScriptedQuality : public testing::TestWithParam<QualityCase> {};

// With alta the host sees one quality message before the disconnect. With auto and baixa it sees
// only the disconnect.
TEST_P(ScriptedQuality, saved_preset_goes_out_once_after_the_first_frame) {
    std::mutex mutex;
    std::vector<std::string> received;
    std::promise<void> goodbye;
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json&) {
        send_json(channel, hello_ok(64, 40));
        // Two screen frames, so the test can see that the preset is not sent again after the
        // second.
        for (int i = 0; i < 2; ++i) {
            send_frame(channel, 'S', pack_screen_frame(64, 40, solid_jpeg(64, 40, rgb(9, 9, 9))));
        }
        try {
            for (;;) {
                Frame frame = recv_frame(channel);
                auto message = recv_json_payload(frame.payload);
                std::lock_guard lock(mutex);
                // Records each message as its type and preset. The preset is empty when absent,
                // hence "disconnect " with a trailing space.
                received.push_back(message_type(message) + " " + message.value("preset", ""));
                if (message_type(message) == "disconnect") {
                    break;
                }
            }
        } catch (const std::exception&) {
        }
        // Set only once reading has stopped, so the test's wait also means no more entries will be
        // added to received.
        goodbye.set_value();
    });
    Scripted session;
    SessionOptions options;
    options.quality_preset = GetParam().preset;
    session.open(host.port(), options);
    std::vector<bool> previews;
    session.events.frame_hook = [&](const std::shared_ptr<const Image>&) {
        // The expected list shows frame_shown true on the first frame and false on the second.
        previews.push_back(session.engine->frame_shown());  // as the GUI does on each frame
    };
    session.engine->start();
    ASSERT_TRUE(session.events.wait_for_name("frame", 2));
    session.engine->disconnect();
    // Bounds at ten seconds the wait for the host's loop to see the disconnect or a closed
    // channel.
    ASSERT_EQ(goodbye.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(previews, (std::vector<bool>{true, false}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, GetParam().host_saw);
}

INSTANTIATE_TEST_SUITE_P(Presets, ScriptedQuality,
                         testing::Values(QualityCase{"alta", {"quality alta", "disconnect "}},
                                         QualityCase{"auto", {"disconnect "}},
                                         QualityCase{"baixa", {"disconnect "}}),
                         [](const testing::TestParamInfo<QualityCase>& param_info) {
                             return std::string(param_info.param.preset);
                         });

// A host that pushes files nobody asked for, or answers with another name: nothing reaches the
// received-files folder and no box opens; a file that was asked for still arrives.
TEST(ScriptedSession, only_a_file_the_technician_asked_for_is_received) {
    const std::string content = "pedido";
    // The same SHA-256 digest, in lowercase hex, goes into both the start and the end message of
    // every push.
    const std::string digest = hex_lower(sha256(as_bytes(content)));
    std::promise<void> asked;
    auto asked_future = asked.get_future();
    ScriptedHost host([&](SecureChannel& channel, const nlohmann::json&) {
        send_json(channel, hello_ok(64, 40));
        // One complete download: a start with name, size and digest, the bytes in one D frame,
        // then the end.
        const auto push = [&](const std::string& name) {
            send_json(channel,
                      make_download_start(name, static_cast<std::int64_t>(content.size()), digest));
            send_frame(channel, 'D', as_bytes(content));
            send_json(channel, make_download_end(name, digest));
        };
        push("empurrado.exe");  // before any request
        send_json(channel, {{"type", "chat"}, {"text", "primeiro"}});
        // The technician asks for relatorio.txt; the host answers with another name first,
        // then with the one asked for, then pushes it once more.
        const Frame request = recv_frame(channel);
        EXPECT_EQ(recv_json_payload(request.payload)["type"], "request_file");
        asked.set_value();
        push("outro.txt");
        push("relatorio.txt");
        push("relatorio.txt");
        send_json(channel, {{"type", "chat"}, {"text", "fim"}});
        drain(channel);
    });
    TempDir home;
    SessionOptions options;
    options.home = home.path();
    Scripted session;
    session.open(host.port(), options);
    session.engine->start();
    // Waiting for the first chat means the early push has been handled before any request exists.
    ASSERT_TRUE(session.events.wait_for({"chat", {"primeiro"}}));
    ASSERT_TRUE(session.engine->request_download("/srv/docs/relatorio.txt"));
    // The host has read the request before the test goes on to wait for the later pushes.
    asked_future.wait();
    ASSERT_TRUE(session.events.wait_for({"chat", {"fim"}}));

    const auto folder = received_folder(home.path());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Only the copy pushed after the matching request is kept, with its content intact, and only
    // that copy raises a notification.
    EXPECT_EQ(names, std::vector<std::string>{"relatorio.txt"});
    EXPECT_EQ(read_file(folder / "relatorio.txt"), content);
    EXPECT_EQ(session.events.named("notify").size(), 1U);
    const auto statuses = session.events.texts("status");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string(STATUS_UNREQUESTED_FILE)), 3)
        << "before the request, another name, and the same file twice";
    session.engine->disconnect();
}

}  // namespace
}  // namespace ondalume::test
