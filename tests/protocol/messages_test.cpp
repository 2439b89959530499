/*
 * Exercises the wire-message layer: the JSON builders and readers for each control message, the
 * hello and hello_ok handshake with its fallbacks and refusals, how the primary monitor is picked,
 * and the binary tile, screen, R and C frame payloads. JSON results are compared as encode_json
 * text, and encode_json prints object members in alphabetical order, so every expected string
 * lists them that way. Readers are checked for the defaults they give absent members and for
 * throwing ProtocolError on mistyped ones. The binary tests pin exact byte layouts, then feed
 * payloads that lie in one field each and expect that frame kind's single error text.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"

namespace ondalume {
namespace {

using nlohmann::json;

// The full capability list, in the order controller_caps_json emits it; hello and hello_ok round
// trips expect exactly this vector back.
const std::vector<std::string> ALL_CAPS = {"tiles",  "cursor",      "chat",   "clipboard",
                                           "resume", "filebrowser", "regions", "compact"};

TEST(Messages, capabilities_are_listed_in_their_fixed_order) {
    EXPECT_EQ(encode_json(controller_caps_json()),
              R"(["tiles","cursor","chat","clipboard","resume","filebrowser","regions","compact"])");
    // read_caps keeps only the string elements of the array, in their original order; the number
    // and the null are dropped without error.
    EXPECT_EQ(read_caps(json::parse(R"(["tiles", 3, null, "cursor"])")),
              (std::vector<std::string>{"tiles", "cursor"}));
    // A lone string is not an array, so it yields no capabilities rather than one.
    EXPECT_TRUE(read_caps(json("tiles")).empty());
}

// Also shows which members a builder fills in when not given: mouse_up defaults to the left
// button, a plain error and a hello_error carry fixed message texts, and request_file and
// file_cancelled omit their optional member entirely when called without it.
TEST(Messages, every_builder_writes_its_catalogue_form) {
    const std::vector<std::pair<json, std::string>> cases = {
        {make_mouse_move(10, -2), R"({"type":"mouse_move","x":10,"y":-2})"},
        {make_mouse_down(1, 2, "right"), R"({"button":"right","type":"mouse_down","x":1,"y":2})"},
        {make_mouse_up(1, 2), R"({"button":"left","type":"mouse_up","x":1,"y":2})"},
        {make_scroll(-1), R"({"delta":-1,"type":"scroll"})"},
        {make_key_down("return"), R"({"key":"return","type":"key_down"})"},
        {make_key_up("ç"), R"({"key":"ç","type":"key_up"})"},
        {make_select_monitor(2), R"({"monitor":2,"type":"select_monitor"})"},
        {make_quality("alta"), R"({"preset":"alta","type":"quality"})"},
        {make_chat("olá"), R"({"text":"olá","type":"chat"})"},
        {make_clipboard("x"), R"({"text":"x","type":"clipboard"})"},
        {make_file_start("a.bin", MAX_FILE_SIZE, "ab"),
         R"({"name":"a.bin","sha256":"ab","size":10737418240,"type":"file_start"})"},
        {make_file_end("a.bin", "ab"), R"({"name":"a.bin","sha256":"ab","type":"file_end"})"},
        {make_request_file(), R"({"type":"request_file"})"},
        {make_request_file("/tmp/a"), R"({"path":"/tmp/a","type":"request_file"})"},
        {make_list_dir(""), R"({"path":"","type":"list_dir"})"},
        {make_disconnect(), R"({"type":"disconnect"})"},
        {make_cursor(-1, -1), R"({"type":"cursor","x":-1,"y":-1})"},
        {make_monitor_selected(2, 1280, 1024),
         R"({"monitor":2,"screen_height":1024,"screen_width":1280,"type":"monitor_selected"})"},
        {make_quality_selected("maxima"), R"({"preset":"maxima","type":"quality_selected"})"},
        {make_error(), R"({"message":"Tela solicitada não está disponível.","type":"error"})"},
        {make_file_received("r.pdf", 3, "cd"),
         R"({"name":"r.pdf","sha256":"cd","size":3,"type":"file_received"})"},
        {make_download_start("r.pdf", 0, "cd"),
         R"({"name":"r.pdf","sha256":"cd","size":0,"type":"download_start"})"},
        {make_download_end("r.pdf", "cd"),
         R"({"name":"r.pdf","sha256":"cd","type":"download_end"})"},
        {make_file_cancelled(), R"({"type":"file_cancelled"})"},
        {make_file_cancelled(FILE_GONE_ON_HOST),
         R"({"message":"O arquivo não existe mais no computador remoto.","type":"file_cancelled"})"},
        {make_dir_error("/x", DIR_OPEN_FAILED),
         R"({"message":"Não foi possível abrir a pasta.","path":"/x","type":"dir_error"})"},
        {make_session_ended(SESSION_END_OWNER), R"({"reason":"owner","type":"session_ended"})"},
        {make_hello_error(HELLO_ERROR_WRONG_ID),
         R"({"message":"ID incorreto.","type":"hello_error"})"},
    };
    for (const auto& [message, text] : cases) EXPECT_EQ(encode_json(message), text);
}

// A hello counts as a resumption only when it carries a non-empty resume token; a PIN alongside
// the token does not change that.
TEST(Hello, resume_decides_when_both_credentials_are_present) {
    struct Case {
        std::optional<std::string> pin;
        std::optional<std::string> resume;
        bool resumption;
    };
    const std::vector<Case> cases = {
        {"123456", std::nullopt, false},
        {std::nullopt, "tok", true},
        {"123456", "tok", true},
        {"123456", "", false},  // an empty token is no token
    };
    for (const auto& c : cases) {
        // Each hello is encoded and then decoded through recv_json_payload, so parse_hello sees
        // what a peer would actually receive over the wire.
        json wire = {{"type", "hello"}, {"id", "123456789"}, {"caps", ALL_CAPS}};
        if (c.pin) wire["pin"] = *c.pin;
        if (c.resume) wire["resume"] = *c.resume;
        const auto hello = parse_hello(recv_json_payload(as_bytes(encode_json(wire))));
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(hello->is_resumption(), c.resumption);
        // The parsed PIN is kept as sent even when the token wins, so a resumption can still carry
        // it.
        EXPECT_EQ(hello->pin, c.pin);

        // Built again, exactly one credential goes out.
        const json rebuilt = make_hello(*hello);
        // make_hello sends the token when it resumes and the PIN otherwise. The empty-token case
        // therefore goes out with its PIN and no resume member.
        EXPECT_EQ(rebuilt.contains("resume"), c.resumption);
        EXPECT_EQ(rebuilt.contains("pin"), !c.resumption);
    }
}

TEST(Hello, round_trips_and_refuses_what_is_not_a_hello) {
    HelloRequest request;
    request.id = "123456789";
    request.controller = "Joana Técnica";
    request.controller_id = "987654321";
    request.pin = "012345";
    // request.caps is never set, yet the encoded hello lists every capability, so make_hello
    // always advertises the controller's own list.
    const json wire = make_hello(request);
    EXPECT_EQ(encode_json(wire),
              R"({"caps":["tiles","cursor","chat","clipboard","resume","filebrowser","regions","compact"],)"
              R"("controller":"Joana Técnica","controller_id":"987654321","id":"123456789",)"
              R"("pin":"012345","type":"hello"})");
    const auto parsed = parse_hello(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, request.id);
    EXPECT_EQ(parsed->controller, request.controller);
    EXPECT_EQ(parsed->controller_id, request.controller_id);
    EXPECT_EQ(parsed->caps, ALL_CAPS);
    EXPECT_EQ(parsed->pin, request.pin);

    // Each of these returns an empty optional rather than throwing: a different type, an array
    // wrapping a hello, an object without a type, and a bare string.
    for (const char* other :
         {R"({"type":"hello_ok"})", R"([{"type":"hello"}])", R"({"id":"1"})", R"("hello")"}) {
        EXPECT_FALSE(parse_hello(json::parse(other)).has_value()) << other;
    }
    // caps that is not a list counts as no capabilities; a mistyped member ends the connection.
    EXPECT_TRUE(parse_hello(json::parse(R"({"type":"hello","caps":"tiles"})"))->caps.empty());
    // A hello whose id or pin is a number throws instead of being coerced to text.
    EXPECT_THROW(parse_hello(json::parse(R"({"type":"hello","id":123456789})")), ProtocolError);
    EXPECT_THROW(parse_hello(json::parse(R"({"type":"hello","pin":123456})")), ProtocolError);
}

TEST(HelloOk, round_trips_every_member) {
    HelloOk reply;
    reply.host = "Console técnico";
    reply.session = "lan-abc";
    reply.screen_width = 1920;
    reply.screen_height = 1080;
    // The second monitor sits left of the first, which checks that negative offsets survive the
    // round trip.
    reply.monitors = {make_monitor(1, 0, 0, 1920, 1080, true),
                      make_monitor(2, -1280, 0, 1280, 1024, false)};
    reply.selected_monitor = 1;
    reply.resume = "r";
    const json wire = make_hello_ok(reply);
    // The monitor record gains a label built from its id ("Tela 2") that the caller never
    // supplied.
    EXPECT_EQ(encode_json(wire["monitors"][1]),
              R"({"height":1024,"id":2,"label":"Tela 2","left":-1280,"primary":false,"top":0,)"
              R"("width":1280})");
    const HelloOk back = parse_hello_ok(wire);
    EXPECT_EQ(back.host, reply.host);
    EXPECT_EQ(back.session, reply.session);
    EXPECT_EQ(back.screen_width, 1920);
    EXPECT_EQ(back.screen_height, 1080);
    EXPECT_EQ(back.monitors, reply.monitors);
    EXPECT_EQ(back.selected_monitor, 1);
    EXPECT_EQ(back.resume, "r");
    // reply.caps is never filled in, so make_hello_ok supplies the whole capability list on its
    // own.
    EXPECT_EQ(back.caps, ALL_CAPS);
}

// A missing screen size becomes 1 × 1. A missing or empty monitor list becomes a single primary
// monitor at the origin with the screen's size. A missing selection becomes monitor 1.
TEST(HelloOk, controller_fallbacks_fill_missing_members) {
    struct Case {
        const char* wire;
        int width, height, selected;
        std::vector<MonitorRecord> monitors;
    };
    // In the second case selected_monitor stays 2 even though the fallback list holds only monitor
    // 1, so the selection is not checked against the list.
    const std::vector<Case> cases = {
        {R"({"type":"hello_ok","screen_width":800,"screen_height":600})",
         800,
         600,
         1,
         {make_monitor(1, 0, 0, 800, 600, true)}},
        {R"({"type":"hello_ok","screen_width":800,"screen_height":600,"monitors":[],
             "selected_monitor":2})",
         800,
         600,
         2,
         {make_monitor(1, 0, 0, 800, 600, true)}},
        {R"({"type":"hello_ok"})", 1, 1, 1, {make_monitor(1, 0, 0, 1, 1, true)}},
        {R"({"type":"hello_ok","screen_width":640,"monitors":[{"id":3,"width":640,"height":480}]})",
         640,
         1,
         1,
         {MonitorRecord{3, "Tela 3", 0, 0, 640, 480, false}}},
    };
    for (const auto& c : cases) {
        const HelloOk reply = parse_hello_ok(json::parse(c.wire));
        EXPECT_EQ(reply.screen_width, c.width) << c.wire;
        EXPECT_EQ(reply.screen_height, c.height) << c.wire;
        EXPECT_EQ(reply.selected_monitor, c.selected) << c.wire;
        EXPECT_EQ(reply.monitors, c.monitors) << c.wire;
        EXPECT_EQ(reply.resume, "");
    }
    // A monitors member that is an object rather than a list throws. So does a monitor whose width
    // is a string.
    EXPECT_THROW(parse_hello_ok(json::parse(R"({"monitors":{"id":1}})")), ProtocolError);
    EXPECT_THROW(parse_hello_ok(json::parse(R"({"monitors":[{"width":"wide"}]})")), ProtocolError);
}

// hello_refusal returns nothing for a hello_ok and otherwise a message to show. It uses the
// reply's own non-empty string message and falls back to a generic refusal text.
TEST(HelloOk, first_reply_other_than_hello_ok_is_a_refusal_with_its_message) {
    EXPECT_FALSE(hello_refusal(json::parse(R"({"type":"hello_ok"})")).has_value());
    EXPECT_EQ(hello_refusal(make_hello_error(HELLO_ERROR_SESSION_EXPIRED)),
              "Sessão expirada. Conecte de novo.");
    for (const char* reply :
         {R"({"type":"hello_error"})", R"({"type":"x","message":""})", R"({"message":7})", "[]"}) {
        EXPECT_EQ(hello_refusal(json::parse(reply)), "Conexão recusada.") << reply;
    }
}

// Each reader returns a fixed default when its member is absent: empty strings, 0, "auto", "left",
// -1 for cursor coordinates and file size, and fixed user-facing texts.
TEST(MessageReaders, absent_members_take_the_receivers_defaults) {
    const json bare = {{"type", "x"}};
    EXPECT_EQ(read_pointer(json{{"x", 1}, {"y", 2}}).button, "left");
    EXPECT_EQ(read_scroll_delta(bare), 0);
    EXPECT_EQ(read_key(bare), "");
    EXPECT_EQ(read_monitor_request(bare), 0);
    EXPECT_EQ(read_quality_preset(bare), "auto");
    EXPECT_EQ(read_text(bare), "");
    // An explicit null path reads as empty, the same as a missing one.
    EXPECT_EQ(read_path(json{{"path", nullptr}}), "");
    EXPECT_EQ(read_cursor(bare).x, -1);
    EXPECT_EQ(read_cursor(bare).y, -1);
    EXPECT_FALSE(read_monitor_selected(bare).screen_width.has_value());
    EXPECT_EQ(read_error_message(bare), "Erro remoto.");
    EXPECT_EQ(read_file_cancelled_message(bare),
              "Seleção de arquivo cancelada no computador remoto.");
    EXPECT_EQ(read_dir_error_message(bare), "Não foi possível abrir a pasta.");
    EXPECT_EQ(read_file_announcement(bare).size, -1);
    // The session_ended reason is passed through as free text, so an application-defined value
    // comes back unchanged.
    EXPECT_EQ(read_session_ended_reason(make_session_ended("app_closed")), "app_closed");

    const PointerMessage pointer = read_pointer(make_mouse_down(5, 6, "right"));
    EXPECT_EQ(pointer.x, 5);
    EXPECT_EQ(pointer.y, 6);
    EXPECT_EQ(pointer.button, "right");
    // Fractional coordinates are accepted and truncated toward zero, so 10.9 becomes 10.
    EXPECT_EQ(read_pointer(json::parse(R"({"x":10.9,"y":-3.5})")).x, 10);  // cut toward zero
}

// Only a member that is present but unusable throws. That covers a wrong JSON type, a missing y
// beside a present x, and numbers that do not fit.
TEST(MessageReaders, members_of_the_wrong_type_end_the_connection) {
    const std::vector<std::pair<std::function<void(const json&)>, const char*>> cases = {
        {[](const json& m) { read_pointer(m); }, R"({"x":"10","y":2})"},
        {[](const json& m) { read_pointer(m); }, R"({"x":1})"},
        {[](const json& m) { read_pointer(m); }, R"({"x":1e300,"y":2})"},
        {[](const json& m) { read_pointer(m); }, R"({"x":1,"y":2,"button":1})"},
        {[](const json& m) { read_scroll_delta(m); }, R"({"delta":"1"})"},
        {[](const json& m) { read_monitor_request(m); }, R"({"monitor":[1]})"},
        {[](const json& m) { read_monitor_request(m); }, R"({"monitor":4294967296})"},
        {[](const json& m) { read_quality_preset(m); }, R"({"preset":false})"},
        {[](const json& m) { read_text(m); }, R"({"text":{"a":1}})"},
        {[](const json& m) { read_file_announcement(m); }, R"({"size":"12"})"},
        {[](const json& m) { read_file_announcement(m); }, R"({"size":12.5})"},
        {[](const json& m) { read_file_announcement(m); }, R"({"size":18446744073709551615})"},
        {[](const json& m) { read_dir_listing(m); }, R"({"entries":[{"name":1}]})"},
        {[](const json& m) { read_dir_listing(m); }, R"({"places":"home"})"},
        {[](const json& m) { read_dir_listing(m); }, R"({"parent":false})"},
    };
    for (const auto& [reader, wire] : cases) {
        EXPECT_THROW(reader(json::parse(wire)), ProtocolError) << wire;
    }
}

TEST(MessageReaders, dir_listing_round_trips_with_and_without_parent) {
    DirListing listing;
    listing.path = "/home/ana";
    listing.parent = "/home";
    listing.places = {{"Pasta de ana", "/home/ana"}};
    listing.entries = {{"Documentos", true, 0}, {"nota.txt", false, 12}};
    listing.truncated = true;
    // The listing also goes through encoding and recv_json_payload, so the truncated flag, places
    // and entries must all survive real text.
    const DirListing back =
        read_dir_listing(recv_json_payload(as_bytes(encode_json(make_dir_listing(listing)))));
    EXPECT_EQ(back.path, listing.path);
    EXPECT_EQ(back.parent, listing.parent);
    EXPECT_EQ(back.places, listing.places);
    EXPECT_EQ(back.entries, listing.entries);
    EXPECT_TRUE(back.truncated);

    // A default listing has no parent, which is written as an explicit null and read back as an
    // empty optional, not an empty string.
    const json places_view = make_dir_listing(DirListing{});
    EXPECT_TRUE(places_view["parent"].is_null());
    EXPECT_FALSE(read_dir_listing(places_view).parent.has_value());
}

// The index column is where primary_index must point after mark_primary has run.
TEST(Monitors, primary_is_the_monitor_at_the_origin_else_the_first) {
    struct Case {
        std::vector<std::pair<int, int>> origins;
        std::vector<bool> primary;
        std::size_t index;
    };
    const std::vector<Case> cases = {
        {{{0, 0}}, {true}, 0},
        {{{-1920, 0}, {0, 0}}, {false, true}, 1},
        {{{1920, 0}, {100, 50}}, {true, false}, 0},
        {{{0, 1080}, {0, -1080}}, {true, false}, 0},
    };
    for (const auto& c : cases) {
        std::vector<MonitorRecord> monitors;
        for (const auto& [left, top] : c.origins) {
            // The primary flags are built inverted (first false, the rest true), so mark_primary
            // must overwrite every flag rather than keep existing ones.
            monitors.push_back(make_monitor(static_cast<int>(monitors.size()) + 1, left, top, 10,
                                            10, !monitors.empty()));
        }
        // In the last two cases no monitor sits at 0,0, so the first monitor becomes primary, even
        // though others lie above or to its left.
        mark_primary(monitors);
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            EXPECT_EQ(monitors[i].primary, c.primary[i]);
        }
        EXPECT_EQ(primary_index(monitors), c.index);
    }
}

TEST(TilePayload, round_trips_with_big_endian_header) {
    // The header packs its first four values in 4 bytes each and the last four in 2 bytes each,
    // big-endian: 4 × 4 + 4 × 2 = 24 bytes. For example 3840 is 0x0F00 and 65535 is 0xFFFF.
    const TileHeader header{3840, 2160, 1920, 1080, 8, 16, 65535, 8};
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    const Bytes payload = pack_tile(header, jpeg);
    ASSERT_EQ(payload.size(), TILE_HEADER_SIZE + jpeg.size());
    const Bytes expected_header = {0, 0, 0x0F, 0x00, 0, 0, 0x08, 0x70, 0,    0,    0x07, 0x80,
                                   0, 0, 0x04, 0x38, 0, 8, 0,    16,   0xFF, 0xFF, 0,    8};
    EXPECT_TRUE(std::equal(expected_header.begin(), expected_header.end(), payload.begin()));

    const TileView tile = unpack_tile(payload);
    EXPECT_EQ(tile.header, header);
    EXPECT_TRUE(std::equal(tile.jpeg.begin(), tile.jpeg.end(), jpeg.begin(), jpeg.end()));

    // A payload of exactly the header size is valid and yields an empty image.
    EXPECT_TRUE(unpack_tile(Bytes(TILE_HEADER_SIZE)).jpeg.empty());
    try {
        // One byte short of the header throws, and the message text is checked exactly.
        unpack_tile(ByteView(payload).first(TILE_HEADER_SIZE - 1));
        ADD_FAILURE() << "a 23-byte tile was accepted";
    } catch (const ProtocolError& error) {
        EXPECT_STREQ(error.what(), "frame T truncado");
    }
}

// Both append functions write in place after the existing bytes. The total here is 24 + 1000 + 8 +
// 1000 = 2032 bytes, within the 4096 reserved, so an unchanged data pointer proves no reallocation
// happened.
TEST(TilePayload, appending_into_a_buffer_with_capacity_does_not_reallocate) {
    Bytes buffer;
    buffer.reserve(4096);
    const auto* storage = buffer.data();
    const Bytes jpeg(1000, 0xAB);
    append_tile(buffer, TileHeader{1, 2, 3, 4, 5, 6, 7, 8}, jpeg);
    append_screen_frame(buffer, 640, 480, jpeg);
    EXPECT_EQ(buffer.data(), storage);
    // The eighth header value comes back as height, which confirms the tile sits at the front of
    // the shared buffer.
    EXPECT_EQ(unpack_tile(ByteView(buffer).first(TILE_HEADER_SIZE + 1000)).header.height, 8);
    // The screen frame starts right after the tile's 1024 bytes, so the two appends leave no
    // padding between them.
    const auto screen = unpack_screen_frame(ByteView(buffer).subspan(TILE_HEADER_SIZE + 1000));
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(screen->source_width, 640u);
    EXPECT_EQ(screen->source_height, 480u);
    EXPECT_EQ(screen->jpeg.size(), 1000u);
}

TEST(ScreenPayload, carries_the_source_size_and_ignores_a_short_payload) {
    // A screen frame is a 4-byte width and a 4-byte height, both big-endian, followed by the image
    // bytes. 0x01020304 shows the byte order directly.
    const Bytes payload = pack_screen_frame(0x01020304, 1080, as_bytes("jpeg"));
    EXPECT_EQ(payload, (Bytes{1, 2, 3, 4, 0, 0, 0x04, 0x38, 'j', 'p', 'e', 'g'}));
    const auto frame = unpack_screen_frame(payload);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->source_width, 0x01020304u);
    EXPECT_EQ(frame->source_height, 1080u);
    EXPECT_EQ(as_text(frame->jpeg), "jpeg");
    // Unlike a short tile, which throws, a screen payload under 8 bytes only yields an empty
    // optional.
    EXPECT_FALSE(unpack_screen_frame(ByteView(payload).first(7)).has_value());
    EXPECT_TRUE(unpack_screen_frame(ByteView(payload).first(8))->jpeg.empty());
}

// A region record written by hand, so the tests below can lie in any field.
void put_record(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                std::uint8_t coding, std::uint32_t length, std::size_t data_bytes) {
    // The 13-byte record header: x, y, width and height as big-endian 16-bit values, one coding
    // byte, and a big-endian 32-bit length. Then data_bytes filler bytes follow, which need not
    // agree with length.
    const std::uint8_t head[] = {std::uint8_t(x >> 8), std::uint8_t(x), std::uint8_t(y >> 8),
                                 std::uint8_t(y),      std::uint8_t(w >> 8), std::uint8_t(w),
                                 std::uint8_t(h >> 8), std::uint8_t(h),      coding,
                                 std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                 std::uint8_t(length >> 8),  std::uint8_t(length)};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), data_bytes, 0xAB);
}

// Builds an R header for a 1920 × 1080 source with the given frame size and forces its count.
// Bytes 17 and 18 hold the 16-bit count right after the flags byte, so a test can claim more
// records than it appends.
Bytes regions_header(std::uint32_t frame_w, std::uint32_t frame_h, std::uint16_t count,
                     std::uint8_t flags = 0) {
    Bytes out;
    start_regions(out, {1920, 1080, frame_w, frame_h, flags});
    out[17] = std::uint8_t(count >> 8);
    out[18] = std::uint8_t(count);
    return out;
}

TEST(RegionsPayload, writes_the_documented_layout_and_reads_it_back) {
    Bytes payload;
    // The expected bytes show the header as four big-endian 32-bit sizes, the flags byte (1 for
    // REGIONS_FLAG_KEY), and a count that append_region raises to 2.
    start_regions(payload, {2560, 1440, 1920, 1080, REGIONS_FLAG_KEY});
    append_region(payload, 8, 16, 24, 32, RegionCoding::indexed, as_bytes("abc"));
    // This rectangle ends exactly at 1920, 1080, the frame edge, which is allowed.
    append_region(payload, 1900, 1070, 20, 10, RegionCoding::jpeg, as_bytes("jpeg!"));
    const Bytes expected_start = {0, 0, 0x0A, 0, 0, 0, 0x05, 0xA0, 0, 0, 0x07, 0x80, 0, 0,
                                  0x04, 0x38, 0x01, 0, 2, 0, 8, 0, 16, 0, 24, 0, 32, 1, 0, 0,
                                  0, 3, 'a', 'b', 'c'};
    ASSERT_GE(payload.size(), expected_start.size());
    EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), payload.begin()));
    // 19-byte header, two 13-byte record headers, then 3 + 5 data bytes, 53 in all.
    EXPECT_EQ(payload.size(), REGIONS_HEADER_SIZE + 2 * REGION_RECORD_HEADER_SIZE + 3 + 5);

    // The view is reused for the keep-alive below; its empty regions there show that
    // unpack_regions drops earlier results first.
    RegionsView view;
    unpack_regions(payload, view);
    EXPECT_EQ(view.header, (RegionsHeader{2560, 1440, 1920, 1080, REGIONS_FLAG_KEY}));
    ASSERT_EQ(view.regions.size(), 2u);
    EXPECT_EQ(view.regions[0].coding, RegionCoding::indexed);
    EXPECT_EQ(std::string(view.regions[0].data.begin(), view.regions[0].data.end()), "abc");
    EXPECT_EQ(view.regions[1].x, 1900);
    EXPECT_EQ(view.regions[1].height, 10);
    EXPECT_EQ(view.regions[1].coding, RegionCoding::jpeg);
    EXPECT_EQ(view.regions[1].data.size(), 5u);

    // The keep-alive: a header and no rectangles.
    Bytes still;
    start_regions(still, {1920, 1080, 1920, 1080, 0});
    unpack_regions(still, view);
    EXPECT_EQ(still.size(), REGIONS_HEADER_SIZE);
    EXPECT_TRUE(view.regions.empty());
}

TEST(RegionsPayload, refuses_every_lie_before_anything_is_used) {
    struct Case {
        const char* what;
        Bytes payload;
    };
    // `with` takes a header by value, lets a lambda append to or cut it, and returns the result.
    auto with = [](Bytes head, auto&& add) {
        add(head);
        return head;
    };
    // Each payload breaks exactly one rule. The checks include overflow-prone ones: a length near
    // 4 GiB must not wrap the offset, and y 65535 + height 1 must be compared without 16-bit
    // overflow.
    const Case cases[] = {
        {"shorter than the header", Bytes(REGIONS_HEADER_SIZE - 1, 0)},
        {"a count above the limit", regions_header(100, 100, REGIONS_MAX + 1)},
        {"more records counted than sent", with(regions_header(100, 100, 2), [](Bytes& b) {
             put_record(b, 0, 0, 8, 8, 1, 4, 4);
         })},
        {"a record cut inside its header", with(regions_header(100, 100, 1), [](Bytes& b) {
             put_record(b, 0, 0, 8, 8, 1, 4, 4);
             b.resize(REGIONS_HEADER_SIZE + 7);
         })},
        {"a length beyond the payload", with(regions_header(100, 100, 1), [](Bytes& b) {
             put_record(b, 0, 0, 8, 8, 1, 5, 4);
         })},
        {"a length near 4 GiB", with(regions_header(100, 100, 1), [](Bytes& b) {
             put_record(b, 0, 0, 8, 8, 1, 0xFFFFFFFF, 4);
         })},
        {"an empty rectangle", with(regions_header(100, 100, 1), [](Bytes& b) {
             put_record(b, 0, 0, 0, 8, 1, 1, 1);
         })},
        {"a rectangle past the right edge", with(regions_header(100, 100, 1), [](Bytes& b) {
             put_record(b, 95, 0, 6, 8, 1, 1, 1);
         })},
        {"a rectangle past the bottom", with(regions_header(100, 100, 1), [](Bytes& b) {
             put_record(b, 0, 65535, 1, 1, 1, 1, 1);
         })},
        {"an unknown coding", with(regions_header(100, 100, 1), [](Bytes& b) {
             put_record(b, 0, 0, 8, 8, 7, 1, 1);
         })},
        {"bytes after the last record", with(regions_header(100, 100, 1), [](Bytes& b) {
             put_record(b, 0, 0, 8, 8, 1, 1, 2);
         })},
        {"areas adding up to more than twice the frame",
         with(regions_header(100, 100, 3), [](Bytes& b) {
             // Three full-frame rectangles cover 30000 pixels against a 100 × 100 frame; the limit
             // is 2 × 10000.
             for (int i = 0; i < 3; ++i) put_record(b, 0, 0, 100, 100, 1, 1, 1);
         })},
    };
    RegionsView view;
    for (const Case& c : cases) {
        try {
            unpack_regions(c.payload, view);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ProtocolError& error) {
            // Every refusal gives the same text, so the reason is not reported in the message.
            EXPECT_STREQ(error.what(), "frame R inválido") << c.what;
        }
    }
    // Exactly twice the frame is still fine.
    Bytes twice = regions_header(100, 100, 2);
    // Two full-frame rectangles total exactly 20000 pixels, at the limit, which is accepted.
    for (int i = 0; i < 2; ++i) put_record(twice, 0, 0, 100, 100, 1, 1, 1);
    EXPECT_NO_THROW(unpack_regions(twice, view));
}

// C records write numbers in base-128 groups, low group first, with the top bit marking that more
// follow. For example 425 = 3 × 128 + 41 becomes 0xA9 (41 | 0x80) and then 3.
TEST(ChangesPayload, writes_small_numbers_in_a_byte_and_reads_every_coding_back) {
    Bytes payload;
    // A move record carries a rectangle, coding 4 and a source point, with no length and no data.
    append_move(payload, 3, 40, 425, 450, 3, 66);
    append_change(payload, 300, 12, 12, 13, RegionCoding::packed_last_palette, as_bytes("bits"));
    append_change(payload, 0, 0, 8, 8, RegionCoding::jpeg, as_bytes("jpeg!"));
    // x 3, y 40, width 425 (two bytes), height 450 (two bytes), coding 4, source 3 and 66.
    const Bytes move = {3, 40, 0xA9, 0x03, 0xC2, 0x03, 4, 3, 66};
    ASSERT_GE(payload.size(), move.size());
    EXPECT_TRUE(std::equal(move.begin(), move.end(), payload.begin()));
    // The glyph: x 300 in two bytes, then one byte for each of y, width, height, coding, length.
    EXPECT_EQ(payload.size(), move.size() + (2 + 5 + 4) + (5 + 1 + 5));

    RegionsView view;
    // Unlike R, a C payload has no header; the picture size used for bounds checks is passed in.
    unpack_changes(payload, 1280, 800, view);
    ASSERT_EQ(view.regions.size(), 3u);
    const RegionView& moved = view.regions[0];
    EXPECT_EQ((std::array<int, 7>{moved.x, moved.y, moved.width, moved.height,
                                  int(moved.coding), moved.source_x, moved.source_y}),
              (std::array<int, 7>{3, 40, 425, 450, int(RegionCoding::move), 3, 66}));
    EXPECT_TRUE(moved.data.empty());
    EXPECT_EQ(view.regions[1].coding, RegionCoding::packed_last_palette);
    EXPECT_EQ(view.regions[1].x, 300);
    EXPECT_EQ(std::string(view.regions[1].data.begin(), view.regions[1].data.end()), "bits");
    EXPECT_EQ(view.regions[2].data.size(), 5u);

    // The keep-alive is nothing at all.
    unpack_changes({}, 1280, 800, view);
    EXPECT_TRUE(view.regions.empty());
}

TEST(ChangesPayload, refuses_every_lie_before_anything_is_used) {
    // Cases are raw byte lists; single-byte values below 128 read as themselves.
    const auto record = [](std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); };
    struct Case {
        const char* what;
        Bytes payload;
    };
    const Case cases[] = {
        {"a record cut inside its rectangle", record({1, 2, 3})},
        {"a record without its coding", record({1, 2, 3, 4})},
        {"a record without its length", record({0, 0, 8, 8, 1})},
        {"a length beyond the payload", record({0, 0, 8, 8, 1, 4, 'a', 'b'})},
        {"a length that never ends", record({0, 0, 8, 8, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"a number above 65535", record({0xFF, 0xFF, 0x04, 0, 1, 1, 1, 0})},
        {"a number of four bytes", record({0x80, 0x80, 0x80, 0x00, 0, 1, 1, 1, 0})},
        {"an empty rectangle", record({0, 0, 0, 8, 1, 0})},
        {"a rectangle past the right edge", record({95, 0, 6, 8, 1, 0})},
        {"a rectangle past the bottom", record({0, 99, 1, 2, 1, 0})},
        {"an unknown coding", record({0, 0, 8, 8, 5, 0})},
        {"a move without its source", record({0, 0, 8, 8, 4, 0})},
        {"a move from past the bottom", record({0, 0, 8, 8, 4, 0, 93})},
        {"a move from past the right edge", record({0, 0, 8, 8, 4, 93, 0})},
        {"areas adding up to more than twice the picture",
         record({0, 0, 100, 100, 4, 0, 0, 0, 0, 100, 100, 4, 0, 0, 0, 0, 1, 1, 4, 0, 0})},
    };
    RegionsView view;
    for (const Case& c : cases) {
        try {
            unpack_changes(c.payload, 100, 100, view);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ProtocolError& error) {
            EXPECT_STREQ(error.what(), "frame C inválido") << c.what;
        }
    }
    // More records than REGIONS_MAX, each one pixel.
    Bytes many;
    // Each of these moves is 7 single-byte numbers, so removing 7 bytes below leaves exactly
    // REGIONS_MAX records, which is accepted.
    for (std::size_t i = 0; i <= REGIONS_MAX; ++i) append_move(many, 0, 0, 1, 1, 1, 1);
    EXPECT_THROW(unpack_changes(many, 100, 100, view), ProtocolError);
    many.resize(many.size() - 7);
    EXPECT_NO_THROW(unpack_changes(many, 100, 100, view));
    // A `C` never carries the codings only `R` may not: an `R` refuses 3 and 4.
    Bytes regions;
    start_regions(regions, {100, 100, 100, 100, 0});
    // append_region writes the move coding without complaint; only the reader rejects it.
    append_region(regions, 0, 0, 8, 8, RegionCoding::move, {});
    EXPECT_THROW(unpack_regions(regions, view), ProtocolError);
}

}  // namespace
}  // namespace ondalume
