#pragma once
// The catalogue of session messages exchanged inside the secure channel: constants, records,
// the opening exchange (hello / hello_ok / hello_error), a builder for every JSON message, typed
// readers where a receiver applies defaults, and the byte layouts of `S` and `T` payloads.
//
// Builders return nlohmann::json objects ready for send_json. Readers are pure functions of a
// parsed message. Receiver rules:
//   - a member that is absent (or null) takes the receiver's default named at each reader;
//   - a member of the wrong type (a coordinate that is not a number, a name that is not a
//     string) throws ProtocolError, which ends the connection like a dropped link;
//   - unknown members and unknown message types are ignored by the caller.
// `U` and `D` payloads are raw file bytes and need no helper here.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/limits.hpp"
#include "protocol/text.hpp"

namespace ondalume {

// ---- constants ----

// Capabilities both sides send, in this order. "regions" and "compact" are ours (below); a peer
// that does not know a name ignores it.
inline constexpr std::array<std::string_view, 8> CONTROLLER_CAPS{
    "tiles", "cursor", "chat", "clipboard", "resume", "filebrowser", "regions", "compact"};

// ---- "regions": several rectangles per picture, a lossless coding, a small keep-alive ----
//
// Read by the host from `hello`. To a controller that lists it, the host sends `S` key frames
// and `R` frames instead of `T` tiles and of the keep-alive key frame; to any other controller
// the stream is exactly the one without it (`S`, and `T` when it listed "tiles").
//
// `R` (H→C), all integers unsigned big-endian:
//   offset 0   u32  source width  (the captured monitor before scaling, as in `S`)
//          4   u32  source height
//          8   u32  frame width   (the full scaled frame the rectangles belong to)
//         12   u32  frame height
//         16   u8   flags: bit 0 "key" — the rectangles cover the whole frame, and the controller
//                   starts a new picture of the frame size from them; other bits are ignored
//         17   u16  count n, 0 … REGIONS_MAX; n = 0 is the keep-alive: the picture is unchanged
//         19   n records, each:
//                0  u16 x   2 u16 y   4 u16 width   6 u16 height   (width, height ≥ 1; the
//                   rectangle lies inside the frame)
//                8  u8  coding: 0 JPEG (an image of exactly width × height), 1 indexed runs,
//                       2 indexed packed
//                9  u32 length L of the data
//               13  L bytes of data
//   Nothing follows the last record. Records apply in order; their areas add up to at most
//   twice the frame's.
// Indexed codings (lossless; for small and few-colour rectangles) both start with
//   0  u8  p − 1, where p (1 … 256) is the number of palette colours
//   1  3p  the palette, bytes R, G, B per colour
// runs (1): then runs in row order until exactly width × height pixels: each run is one
//   unsigned LEB128 number v (at most 5 bytes); with b = the bits needed for p − 1 (0 when
//   p = 1), the colour is v & (2^b − 1) and the run length is (v >> b) + 1. No run passes the
//   last pixel and no byte follows the last run.
// packed (2): then `height` rows of ceil(width × b ÷ 8) bytes, b = 1, 2, 4 or 8 for p up to
//   2, 4, 16 or 256; each pixel's colour number in b bits, the first pixel in the highest bits
//   of the first byte; padding bits at a row's end are ignored; every number is below p.
// A non-key `R` applies only to a picture of exactly the frame size (otherwise it is dropped,
// like a `T`); a malformed `R` ends the connection like a truncated `T`. The host sends a
// keep-alive when nothing was sent for KEEPALIVE_INTERVAL.
inline constexpr std::string_view CAP_REGIONS = "regions";
inline constexpr std::size_t REGIONS_HEADER_SIZE = 19;
inline constexpr std::size_t REGION_RECORD_HEADER_SIZE = 13;
inline constexpr std::size_t REGIONS_MAX = 1024;  // rectangles in one `R`
inline constexpr std::uint8_t REGIONS_FLAG_KEY = 0x01;

// ---- "compact": changes in a few bytes, and moves ----
//
// Read by the host from `hello` together with "regions". To a controller that lists both, the
// host sends every change to the current picture as `C` instead of a non-key `R`, and its
// keep-alive as an empty `C`; key pictures stay `R`. Without "regions" the name means nothing.
//
// `C` (H→C): records until the end of the payload (none: the keep-alive); "v" is an unsigned
// LEB128 number of at most 3 bytes and at most 65535. Each record:
//   v x, v y, v width ≥ 1, v height ≥ 1   a rectangle inside the current picture
//   u8 coding
//     0 JPEG, 1 indexed runs, 2 indexed packed: then v length L and L bytes, as in `R`;
//     3 packed with the last palette: then v length L and L bytes: each pixel's colour number
//       in b bits as in the packed coding, but with no palette head and no padding between
//       rows (L = ceil(width × height × b ÷ 8)); the palette is the one of the latest record
//       coded 1 or 2 (in `R` or `C`) on this connection;
//     4 move: then v source x, v source y: the rectangle of the same size at the source, as
//       the picture stands before this record (inside it; the two may overlap), is copied here.
// Records apply in order; their areas (moves included) add up to at most twice the picture's,
// and there are at most REGIONS_MAX. A `C` before the first picture is dropped; a malformed one
// (or a 3 with no palette yet) ends the connection like a malformed `R`.
inline constexpr std::string_view CAP_COMPACT = "compact";

inline constexpr std::size_t SCREEN_HEADER_SIZE = 8;  // `S`: source width and height
inline constexpr std::size_t TILE_HEADER_SIZE = 24;   // `T`: four u32 and four u16
// FILE_CHUNK_SIZE, MAX_FILE_SIZE, DIR_ENTRY_LIMIT and MOUSE_MOVE_INTERVAL: protocol/limits.hpp.

// Key names with a meaning of their own in key_down / key_up; any other key is sent as the
// single lower-cased character it produces.
inline constexpr std::array<std::string_view, 31> NAMED_KEYS{
    "return", "escape",   "backspace", "tab",   "delete", "insert", "home",  "end",
    "pageup", "pagedown", "left",      "right", "up",     "down",   "space", "ctrl",
    "shift",  "alt",      "meta",      "f1",    "f2",     "f3",     "f4",    "f5",
    "f6",     "f7",       "f8",        "f9",    "f10",    "f11",    "f12"};

// hello_error texts.
inline constexpr std::string_view HELLO_ERROR_KEY_CHANGED =
    "A identidade conhecida deste técnico mudou. A conexão foi bloqueada.";
inline constexpr std::string_view HELLO_ERROR_SESSION_EXPIRED = "Sessão expirada. Conecte de novo.";
inline constexpr std::string_view HELLO_ERROR_TOO_MANY_ATTEMPTS =
    "Muitas tentativas. Aguarde cinco minutos.";
inline constexpr std::string_view HELLO_ERROR_WRONG_CODE = "ID ou código temporário incorreto.";
inline constexpr std::string_view HELLO_ERROR_WRONG_ID = "ID incorreto.";
inline constexpr std::string_view HELLO_ERROR_REFUSED = "Conexão recusada pelo usuário.";
// The controller's failures when the first reply is not a hello_ok.
inline constexpr std::string_view HELLO_REPLY_INVALID = "Resposta inválida.";
inline constexpr std::string_view HELLO_REFUSED_DEFAULT = "Conexão recusada.";

// Texts of in-session messages and the receivers' defaults.
inline constexpr std::string_view MONITOR_UNAVAILABLE = "Tela solicitada não está disponível.";
inline constexpr std::string_view REMOTE_ERROR_DEFAULT = "Erro remoto.";
inline constexpr std::string_view FILE_GONE_ON_HOST =
    "O arquivo não existe mais no computador remoto.";
inline constexpr std::string_view FILE_CHANGED_ON_HOST =
    "O arquivo mudou no computador remoto durante o envio.";
inline constexpr std::string_view REMOTE_PICK_CANCELLED =
    "Seleção de arquivo cancelada no computador remoto.";
inline constexpr std::string_view DIR_OPEN_FAILED = "Não foi possível abrir a pasta.";
// session_ended reasons.
inline constexpr std::string_view SESSION_END_OWNER = "owner";
inline constexpr std::string_view SESSION_END_APP_CLOSED = "app_closed";

// ---- records ----

struct MonitorRecord {
    int id = 1;  // 1-based
    std::string label = "Tela 1";
    int left = 0;
    int top = 0;
    int width = 1;
    int height = 1;
    bool primary = false;
    bool operator==(const MonitorRecord&) const = default;
};

// A record with label "Tela " + id.
MonitorRecord make_monitor(int id, int left, int top, int width, int height, bool primary);
// Marks primary exactly the monitors at desktop position 0,0; when none is there, the first.
void mark_primary(std::vector<MonitorRecord>& monitors);
// Index of the monitor at 0,0, else 0 (the first). monitors must not be empty.
std::size_t primary_index(const std::vector<MonitorRecord>& monitors) noexcept;

struct PlaceRecord {
    std::string label;
    std::string path;
    bool operator==(const PlaceRecord&) const = default;
};

struct EntryRecord {
    std::string name;
    bool dir = false;
    std::int64_t size = 0;  // 0 for folders
    bool operator==(const EntryRecord&) const = default;
};

// nlohmann conversions (`nlohmann::json j = record;`, `j.get<MonitorRecord>()`). Reading
// applies the defaults above to absent members and throws ProtocolError on wrong types.
void to_json(nlohmann::json& out, const MonitorRecord& record);
void from_json(const nlohmann::json& in, MonitorRecord& record);
void to_json(nlohmann::json& out, const PlaceRecord& record);
void from_json(const nlohmann::json& in, PlaceRecord& record);
void to_json(nlohmann::json& out, const EntryRecord& record);
void from_json(const nlohmann::json& in, EntryRecord& record);

// ---- general ----

// The `type` member, or "" when the message is not an object or has no string type.
std::string message_type(const nlohmann::json& message);

// CONTROLLER_CAPS as a JSON array.
nlohmann::json controller_caps_json();
// The string elements of a capability list; empty when the value is not an array.
std::vector<std::string> read_caps(const nlohmann::json& value);
bool has_cap(const std::vector<std::string>& caps, std::string_view name) noexcept;

// ---- the opening exchange ----

struct HelloRequest {
    std::string id;             // the computer ID the controller wants to reach
    std::string controller;     // display name of the technician, "Ondalume" when none
    std::string controller_id;  // the controller's own computer ID
    std::vector<std::string> caps{CONTROLLER_CAPS.begin(), CONTROLLER_CAPS.end()};
    std::optional<std::string> pin;     // new session: the temporary code
    std::optional<std::string> resume;  // resumption: the last resume token

    // A non-empty resume token decides, even when a pin came along too.
    bool is_resumption() const noexcept { return resume.has_value() && !resume->empty(); }
};

// The `hello` message. Exactly one credential goes out: `resume` when the request is a
// resumption, else `pin` (when set).
nlohmann::json make_hello(const HelloRequest& request);

// Reads a `hello`. Returns nullopt when the message is not an object of type "hello" (the host
// closes without reply); throws ProtocolError when a member has the wrong type. Absent or null
// string members read as ""; `caps` reads as empty when it is not an array.
std::optional<HelloRequest> parse_hello(const nlohmann::json& message);

struct HelloOk {
    std::string host;     // display name of the host
    std::string session;  // the host's session token
    int screen_width = 1;
    int screen_height = 1;
    std::vector<MonitorRecord> monitors;
    int selected_monitor = 1;
    std::string resume;  // fresh resume token, "" when the controller did not offer "resume"
    std::vector<std::string> caps{CONTROLLER_CAPS.begin(), CONTROLLER_CAPS.end()};
};

nlohmann::json make_hello_ok(const HelloOk& reply);

// Reads a `hello_ok` with the controller's fallbacks: width and height 1 when missing;
// selected_monitor 1 when missing; when `monitors` is missing or empty, the single monitor
// {1, "Tela 1", 0, 0, width, height, primary}. Absent strings read as "", absent caps as empty.
// Throws ProtocolError on wrong member types.
HelloOk parse_hello_ok(const nlohmann::json& message);

nlohmann::json make_hello_error(std::string_view message);

// The controller's verdict on the first JSON reply: nullopt for a hello_ok, else the failure
// text (the reply's `message`, or HELLO_REFUSED_DEFAULT when it has none).
std::optional<std::string> hello_refusal(const nlohmann::json& reply);

// ---- controller to host ----

nlohmann::json make_mouse_move(int x, int y);
nlohmann::json make_mouse_down(int x, int y, std::string_view button = "left");
nlohmann::json make_mouse_up(int x, int y, std::string_view button = "left");
nlohmann::json make_scroll(int delta);
nlohmann::json make_key_down(std::string_view key);
nlohmann::json make_key_up(std::string_view key);
nlohmann::json make_select_monitor(int monitor);
nlohmann::json make_quality(std::string_view preset);
// Chat and clipboard go both ways with the same form. Callers pass text already prepared by
// outgoing_chat / checked by clipboard_sendable.
nlohmann::json make_chat(std::string_view text);
nlohmann::json make_clipboard(std::string_view text);
nlohmann::json make_file_start(std::string_view name, std::int64_t size, std::string_view sha256);
nlohmann::json make_file_end(std::string_view name, std::string_view sha256);
// An empty path leaves the member out: the host's user is asked to pick a file.
nlohmann::json make_request_file(std::string_view path = {});
// "" asks for the places only.
nlohmann::json make_list_dir(std::string_view path);
nlohmann::json make_disconnect();

// ---- host to controller ----

// -1, -1 when the pointer is outside the streamed monitor or cannot be read.
nlohmann::json make_cursor(int x, int y);
nlohmann::json make_monitor_selected(int monitor, int screen_width, int screen_height);
nlohmann::json make_quality_selected(std::string_view preset);
nlohmann::json make_error(std::string_view message = MONITOR_UNAVAILABLE);
nlohmann::json make_file_received(std::string_view name, std::int64_t size,
                                  std::string_view sha256);
nlohmann::json make_download_start(std::string_view name, std::int64_t size,
                                   std::string_view sha256);
nlohmann::json make_download_end(std::string_view name, std::string_view sha256);
// Without a message: the host's user closed the file picker.
nlohmann::json make_file_cancelled(std::optional<std::string_view> message = std::nullopt);

struct DirListing {
    std::string path;                   // "" for the places view
    std::optional<std::string> parent;  // null at a root and in the places view
    std::vector<PlaceRecord> places;
    std::vector<EntryRecord> entries;
    bool truncated = false;
};

nlohmann::json make_dir_listing(const DirListing& listing);
nlohmann::json make_dir_error(std::string_view path, std::string_view message);
nlohmann::json make_session_ended(std::string_view reason);

// ---- typed readers (receiver defaults) ----

struct PointerMessage {
    int x = 0;
    int y = 0;
    std::string button = "left";
};
// mouse_move / mouse_down / mouse_up: x and y are required numbers; button defaults to "left".
PointerMessage read_pointer(const nlohmann::json& message);
// scroll: delta, default 0.
int read_scroll_delta(const nlohmann::json& message);
// key_down / key_up: key, default "".
std::string read_key(const nlohmann::json& message);
// select_monitor: monitor, default 0 (out of range, so answered with an error).
int read_monitor_request(const nlohmann::json& message);
// quality: preset, default "auto".
std::string read_quality_preset(const nlohmann::json& message);
// chat / clipboard: text, default "".
std::string read_text(const nlohmann::json& message);
// request_file / list_dir / dir_error: path, default "".
std::string read_path(const nlohmann::json& message);

struct FileAnnouncement {
    std::string name;
    std::int64_t size = -1;  // -1 when absent
    std::string sha256;
};
// file_start / download_start / file_received (and the name and digest of file_end /
// download_end): a size that is not an integer throws; range checks are the receiver's.
FileAnnouncement read_file_announcement(const nlohmann::json& message);

struct CursorPosition {
    int x = -1;
    int y = -1;
};
// cursor: x and y, -1 when missing.
CursorPosition read_cursor(const nlohmann::json& message);

struct MonitorSelected {
    std::optional<int> monitor;
    std::optional<int> screen_width;
    std::optional<int> screen_height;
};
// monitor_selected: each member nullopt when missing (the controller keeps its old value).
MonitorSelected read_monitor_selected(const nlohmann::json& message);

// error: message, default REMOTE_ERROR_DEFAULT.
std::string read_error_message(const nlohmann::json& message);
// file_cancelled: message, default REMOTE_PICK_CANCELLED.
std::string read_file_cancelled_message(const nlohmann::json& message);
// dir_error: message, default DIR_OPEN_FAILED.
std::string read_dir_error_message(const nlohmann::json& message);
// dir_listing: absent members read as empty; places and entries must be arrays of records.
DirListing read_dir_listing(const nlohmann::json& message);
// session_ended: reason, default "".
std::string read_session_ended_reason(const nlohmann::json& message);

// ---- byte payloads ----

// `S`: source width and height, then one JPEG of the whole monitor.
struct ScreenFrameView {
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    ByteView jpeg;  // points into the unpacked payload
};

Bytes pack_screen_frame(std::uint32_t source_width, std::uint32_t source_height, ByteView jpeg);
// Appends the payload to out; no allocation when out has the capacity.
void append_screen_frame(Bytes& out, std::uint32_t source_width, std::uint32_t source_height,
                         ByteView jpeg);
// nullopt when the payload is shorter than SCREEN_HEADER_SIZE (the controller ignores it).
std::optional<ScreenFrameView> unpack_screen_frame(ByteView payload) noexcept;

// `T`: where a JPEG tile goes in a frame of the given size.
struct TileHeader {
    std::uint32_t source_width = 0;  // the captured monitor before scaling
    std::uint32_t source_height = 0;
    std::uint32_t frame_width = 0;  // the full scaled frame the tile belongs to
    std::uint32_t frame_height = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const TileHeader&) const = default;
};

struct TileView {
    TileHeader header;
    ByteView jpeg;  // points into the unpacked payload
};

std::array<std::uint8_t, TILE_HEADER_SIZE> encode_tile_header(const TileHeader& header) noexcept;
Bytes pack_tile(const TileHeader& header, ByteView jpeg);
// Appends the payload to out; no allocation when out has the capacity.
void append_tile(Bytes& out, const TileHeader& header, ByteView jpeg);
// Throws ProtocolError "frame T truncado" when the payload is shorter than TILE_HEADER_SIZE.
TileView unpack_tile(ByteView payload);

// `R`: several rectangles of one picture (see "regions" above); `C` adds the last two codings.
enum class RegionCoding : std::uint8_t {
    jpeg = 0,
    indexed = 1,
    packed = 2,
    packed_last_palette = 3,
    move = 4,
};

struct RegionsHeader {
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    std::uint8_t flags = 0;
    bool operator==(const RegionsHeader&) const = default;
};

struct RegionView {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    RegionCoding coding = RegionCoding::jpeg;
    ByteView data;  // points into the unpacked payload; empty for a move
    std::uint16_t source_x = 0;  // a move's source
    std::uint16_t source_y = 0;
};

// Writing: start with the header (count 0), then append each region; the count is updated in
// place. Throws ProtocolError when more than REGIONS_MAX are appended or data exceeds 4 GiB.
void start_regions(Bytes& out, const RegionsHeader& header);
void append_region(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                   std::uint16_t height, RegionCoding coding, ByteView data);
// Reserves a region record whose data is written afterwards straight into `out` (the caller
// appends exactly the data, then calls finish_region with the offset returned here).
std::size_t begin_region(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                         std::uint16_t height, RegionCoding coding);
void finish_region(Bytes& out, std::size_t record_offset);

// Reading: checks the whole layout before anything is used. Throws ProtocolError
// "frame R inválido" for a payload shorter than its header, a count above REGIONS_MAX, a record
// that is cut short or claims more data than follows, an empty rectangle or one reaching
// outside the frame, rectangles whose areas add up to more than twice the frame's (a receiver
// may hold every rectangle's pixels at once), an unknown coding, or bytes after the last
// record. `out` is reused.
struct RegionsView {
    RegionsHeader header;
    std::vector<RegionView> regions;
};
void unpack_regions(ByteView payload, RegionsView& out);

// `C` (see "compact" above). Writing: start from an empty payload and append records.
void append_change(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                   std::uint16_t height, RegionCoding coding, ByteView data);
void append_move(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                 std::uint16_t height, std::uint16_t source_x, std::uint16_t source_y);
// Reading, against the current picture's size: checks the whole payload before anything is
// used and throws ProtocolError "frame C inválido" for a cut-short record or number, a number
// above 65535, an unknown coding, an empty rectangle, a rectangle or a move's source reaching
// outside the picture, data longer than what follows, more than REGIONS_MAX records, or areas
// adding up to more than twice the picture's. `out.header` holds the picture's size.
void unpack_changes(ByteView payload, int picture_width, int picture_height, RegionsView& out);

}  // namespace ondalume
