/*
 * Builds and reads the session protocol's JSON messages and packs and unpacks the binary payloads
 * of screen, tile, region (`R`) and change (`C`) frames. JSON readers go through the helpers
 * below. Those helpers treat an absent or null member as missing and take a fallback, but throw
 * ProtocolError naming the member when it has the wrong JSON type or an out-of-range number.
 * Binary headers are big-endian. Region payloads are built with start_regions and then
 * begin_region/finish_region pairs (or append_region); change payloads are a headerless run of
 * varint records appended one at a time. Both unpackers check every rectangle against the picture
 * and return views into the payload, so the payload must outlive the result.
 */
#include "protocol/messages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/errors.hpp"

namespace ondalume {

using nlohmann::json;

namespace {

// The one error every reader throws for a member of the wrong type or range; it names the member
// so the text says which field failed.
[[noreturn]] void _wrong_member(const char* key) {
    throw ProtocolError(std::string("Campo inválido na mensagem: ") + key);
}

// The member, or nullptr when the message is no object or the member is absent or null.
const json* _member(const json& message, const char* key) {
    if (!message.is_object()) return nullptr;
    const auto& object = message.get_ref<const json::object_t&>();
    const auto found = object.find(key);
    // A JSON null counts exactly as an absent member, so `"pin": null` takes the same fallback as
    // leaving pin out.
    if (found == object.end() || found->second.is_null()) return nullptr;
    return &found->second;
}

// Absent or null gives nullopt. A member that is present but not a string, such as a number,
// throws instead of being converted.
std::optional<std::string> _opt_string(const json& message, const char* key) {
    const json* value = _member(message, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) _wrong_member(key);
    return value->get<std::string>();
}

// A missing member takes the fallback, but an empty string is kept as it is; _text_or is the
// variant that also replaces empty text.
std::string _string(const json& message, const char* key, std::string_view fallback) {
    auto value = _opt_string(message, key);
    return value ? std::move(*value) : std::string(fallback);
}

// Like _string, but an empty text also takes the fallback (a message "with none").
std::string _text_or(const json& message, const char* key, std::string_view fallback) {
    auto value = _opt_string(message, key);
    return value && !value->empty() ? std::move(*value) : std::string(fallback);
}

// Any JSON number within range; a fractional number is cut toward zero.
std::optional<std::int64_t> _opt_int64(const json& message, const char* key) {
    const json* value = _member(message, key);
    if (value == nullptr) return std::nullopt;
    // Large values arrive as unsigned. Anything above INT64_MAX, for example 2^63, is refused
    // instead of wrapping to a negative number.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            _wrong_member(key);
        }
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // 2^63 is exactly representable; anything at or past it does not fit.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
            _wrong_member(key);
        }
        // For example, 12.9 becomes 12 and -2.7 becomes -2. The lower bound lets exactly -2^63
        // through, because that value converts without overflow.
        return static_cast<std::int64_t>(std::trunc(d));
    }
    // Strings, booleans, arrays and objects are all refused, so "12" is not read as 12.
    _wrong_member(key);
}

// Narrows to int after the 64-bit read, so 3000000000 throws instead of being truncated.
std::optional<int> _opt_int(const json& message, const char* key) {
    const auto value = _opt_int64(message, key);
    if (!value) return std::nullopt;
    if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        _wrong_member(key);
    }
    return static_cast<int>(*value);
}

int _int(const json& message, const char* key, int fallback) {
    return _opt_int(message, key).value_or(fallback);
}

// Only a JSON boolean counts; 0, 1 or "true" throw.
bool _bool(const json& message, const char* key, bool fallback) {
    const json* value = _member(message, key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) _wrong_member(key);
    return value->get<bool>();
}

// Absent or null gives an empty vector, and a non-array throws. Each item goes through the
// matching from_json below, which throws with the list's name for an item that is not an object.
template <typename Record>
std::vector<Record> _records(const json& message, const char* key) {
    std::vector<Record> out;
    const json* value = _member(message, key);
    if (value == nullptr) return out;
    if (!value->is_array()) _wrong_member(key);
    out.reserve(value->size());
    for (const json& item : *value) out.push_back(item.get<Record>());
    return out;
}

json _typed(std::string_view type) {
    return json{{"type", type}};
}

// Writes big-endian: 0x01020304 becomes the bytes 01 02 03 04. _get_u32 and _get_u16 read the same
// order back.
void _put_u32(std::uint8_t* out, std::uint32_t value) noexcept {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

void _put_u16(std::uint8_t* out, std::uint16_t value) noexcept {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

std::uint32_t _get_u32(const std::uint8_t* in) noexcept {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

std::uint16_t _get_u16(const std::uint8_t* in) noexcept {
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

}  // namespace

// ---- records ----

MonitorRecord make_monitor(int id, int left, int top, int width, int height, bool primary) {
    // The label is derived from the id, so id 2 gives "Tela 2". from_json builds the same text
    // when a label is missing.
    return {id, "Tela " + std::to_string(id), left, top, width, height, primary};
}

// Recomputes the flag from position alone. Every monitor whose top-left is at the origin is
// marked, so two monitors at (0,0) are both primary. When none is at the origin the first becomes
// primary, and an empty list is left alone.
void mark_primary(std::vector<MonitorRecord>& monitors) {
    bool any = false;
    for (auto& monitor : monitors) {
        monitor.primary = monitor.left == 0 && monitor.top == 0;
        any = any || monitor.primary;
    }
    if (!any && !monitors.empty()) monitors.front().primary = true;
}

// Looks at position, not at the primary flag. Returns the first monitor at (0,0), or 0 when there
// is none; an empty list also gives 0, so callers must check for emptiness before indexing.
std::size_t primary_index(const std::vector<MonitorRecord>& monitors) noexcept {
    const auto found = std::find_if(monitors.begin(), monitors.end(), [](const auto& monitor) {
        return monitor.left == 0 && monitor.top == 0;
    });
    return found == monitors.end() ? 0 : static_cast<std::size_t>(found - monitors.begin());
}

void to_json(json& out, const MonitorRecord& record) {
    out = json{{"id", record.id},          {"label", record.label}, {"left", record.left},
               {"top", record.top},        {"width", record.width}, {"height", record.height},
               {"primary", record.primary}};
}

void from_json(const json& in, MonitorRecord& record) {
    if (!in.is_object()) _wrong_member("monitors");
    // id is read before label because the label fallback is built from it: an object holding only
    // "id": 3 gets the label "Tela 3".
    record.id = _int(in, "id", 1);
    record.label = _string(in, "label", "Tela " + std::to_string(record.id));
    record.left = _int(in, "left", 0);
    record.top = _int(in, "top", 0);
    record.width = _int(in, "width", 1);
    record.height = _int(in, "height", 1);
    record.primary = _bool(in, "primary", false);
}

void to_json(json& out, const PlaceRecord& record) {
    out = json{{"label", record.label}, {"path", record.path}};
}

void from_json(const json& in, PlaceRecord& record) {
    if (!in.is_object()) _wrong_member("places");
    record.label = _string(in, "label", "");
    record.path = _string(in, "path", "");
}

void to_json(json& out, const EntryRecord& record) {
    out = json{{"name", record.name}, {"dir", record.dir}, {"size", record.size}};
}

void from_json(const json& in, EntryRecord& record) {
    if (!in.is_object()) _wrong_member("entries");
    record.name = _string(in, "name", "");
    record.dir = _bool(in, "dir", false);
    // A fractional size is cut toward zero here, unlike read_file_announcement, which refuses it.
    // A missing size reads as 0.
    record.size = _opt_int64(in, "size").value_or(0);
}

// ---- general ----

std::string message_type(const json& message) {
    // Never throws. A missing, null or non-string type, or a message that is no object, gives the
    // empty string.
    const json* value = _member(message, "type");
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

json controller_caps_json() {
    return json(CONTROLLER_CAPS);
}

std::vector<std::string> read_caps(const json& value) {
    std::vector<std::string> caps;
    // Unlike _records, this reader is lenient: a non-array gives no caps and non-string items are
    // skipped, so ["regions", 5] reads as just "regions".
    if (!value.is_array()) return caps;
    for (const json& item : value) {
        if (item.is_string()) caps.push_back(item.get<std::string>());
    }
    return caps;
}

bool has_cap(const std::vector<std::string>& caps, std::string_view name) noexcept {
    return std::find(caps.begin(), caps.end(), name) != caps.end();
}

// ---- the opening exchange ----

json make_hello(const HelloRequest& request) {
    json message = _typed("hello");
    message["id"] = request.id;
    message["controller"] = request.controller;
    message["controller_id"] = request.controller_id;
    message["caps"] = request.caps;
    // When request.is_resumption() holds, the resume token is sent and the pin is left out.
    // Otherwise the pin is sent only when present.
    if (request.is_resumption()) {
        message["resume"] = *request.resume;
    } else if (request.pin) {
        message["pin"] = *request.pin;
    }
    return message;
}

// Returns nullopt only when the type is not "hello". Every other member is optional, but a pin or
// resume of the wrong JSON type still throws.
std::optional<HelloRequest> parse_hello(const json& message) {
    if (message_type(message) != "hello") return std::nullopt;
    HelloRequest request;
    request.id = _string(message, "id", "");
    request.controller = _string(message, "controller", "");
    request.controller_id = _string(message, "controller_id", "");
    const json* caps = _member(message, "caps");
    request.caps = caps != nullptr ? read_caps(*caps) : std::vector<std::string>{};
    request.pin = _opt_string(message, "pin");
    request.resume = _opt_string(message, "resume");
    return request;
}

json make_hello_ok(const HelloOk& reply) {
    json message = _typed("hello_ok");
    message["host"] = reply.host;
    message["session"] = reply.session;
    message["screen_width"] = reply.screen_width;
    message["screen_height"] = reply.screen_height;
    message["monitors"] = reply.monitors;
    message["selected_monitor"] = reply.selected_monitor;
    message["resume"] = reply.resume;
    message["caps"] = reply.caps;
    return message;
}

HelloOk parse_hello_ok(const json& message) {
    HelloOk reply;
    reply.host = _string(message, "host", "");
    reply.session = _string(message, "session", "");
    reply.screen_width = _int(message, "screen_width", 1);
    reply.screen_height = _int(message, "screen_height", 1);
    reply.monitors = _records<MonitorRecord>(message, "monitors");
    // A reply with no monitors gets one monitor built from the screen size read just above, which
    // is why that size is read first. For example, 1920×1080 yields "Tela 1" at (0,0), sized
    // 1920×1080 and primary.
    if (reply.monitors.empty()) {
        reply.monitors.push_back(
            make_monitor(1, 0, 0, reply.screen_width, reply.screen_height, true));
    }
    reply.selected_monitor = _int(message, "selected_monitor", 1);
    reply.resume = _string(message, "resume", "");
    const json* caps = _member(message, "caps");
    reply.caps = caps != nullptr ? read_caps(*caps) : std::vector<std::string>{};
    return reply;
}

json make_hello_error(std::string_view message) {
    json reply = _typed("hello_error");
    reply["message"] = message;
    return reply;
}

std::optional<std::string> hello_refusal(const json& reply) {
    // Anything but hello_ok counts as a refusal, including hello_error, an unknown type or no type
    // at all. The peer's text is used only when it is a non-empty string.
    if (message_type(reply) == "hello_ok") return std::nullopt;
    const json* text = _member(reply, "message");
    if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
        return text->get<std::string>();
    }
    return std::string(HELLO_REFUSED_DEFAULT);
}

// ---- controller to host ----

json make_mouse_move(int x, int y) {
    return {{"type", "mouse_move"}, {"x", x}, {"y", y}};
}

json make_mouse_down(int x, int y, std::string_view button) {
    return {{"type", "mouse_down"}, {"x", x}, {"y", y}, {"button", button}};
}

json make_mouse_up(int x, int y, std::string_view button) {
    return {{"type", "mouse_up"}, {"x", x}, {"y", y}, {"button", button}};
}

json make_scroll(int delta) {
    return {{"type", "scroll"}, {"delta", delta}};
}

json make_key_down(std::string_view key) {
    return {{"type", "key_down"}, {"key", key}};
}

json make_key_up(std::string_view key) {
    return {{"type", "key_up"}, {"key", key}};
}

json make_select_monitor(int monitor) {
    return {{"type", "select_monitor"}, {"monitor", monitor}};
}

json make_quality(std::string_view preset) {
    return {{"type", "quality"}, {"preset", preset}};
}

json make_chat(std::string_view text) {
    return {{"type", "chat"}, {"text", text}};
}

json make_clipboard(std::string_view text) {
    return {{"type", "clipboard"}, {"text", text}};
}

json make_file_start(std::string_view name, std::int64_t size, std::string_view sha256) {
    return {{"type", "file_start"}, {"name", name}, {"size", size}, {"sha256", sha256}};
}

json make_file_end(std::string_view name, std::string_view sha256) {
    return {{"type", "file_end"}, {"name", name}, {"sha256", sha256}};
}

json make_request_file(std::string_view path) {
    json message = _typed("request_file");
    // An empty path leaves the member out; read_path then reads it as "" all the same.
    if (!path.empty()) message["path"] = path;
    return message;
}

json make_list_dir(std::string_view path) {
    return {{"type", "list_dir"}, {"path", path}};
}

json make_disconnect() {
    return _typed("disconnect");
}

// ---- host to controller ----

json make_cursor(int x, int y) {
    return {{"type", "cursor"}, {"x", x}, {"y", y}};
}

json make_monitor_selected(int monitor, int screen_width, int screen_height) {
    return {{"type", "monitor_selected"},
            {"monitor", monitor},
            {"screen_width", screen_width},
            {"screen_height", screen_height}};
}

json make_quality_selected(std::string_view preset) {
    return {{"type", "quality_selected"}, {"preset", preset}};
}

json make_error(std::string_view message) {
    return {{"type", "error"}, {"message", message}};
}

json make_file_received(std::string_view name, std::int64_t size, std::string_view sha256) {
    return {{"type", "file_received"}, {"name", name}, {"size", size}, {"sha256", sha256}};
}

json make_download_start(std::string_view name, std::int64_t size, std::string_view sha256) {
    return {{"type", "download_start"}, {"name", name}, {"size", size}, {"sha256", sha256}};
}

json make_download_end(std::string_view name, std::string_view sha256) {
    return {{"type", "download_end"}, {"name", name}, {"sha256", sha256}};
}

json make_file_cancelled(std::optional<std::string_view> message) {
    json reply = _typed("file_cancelled");
    // Without a message the member is omitted, and read_file_cancelled_message falls back to
    // REMOTE_PICK_CANCELLED.
    if (message) reply["message"] = *message;
    return reply;
}

json make_dir_listing(const DirListing& listing) {
    json message = _typed("dir_listing");
    message["path"] = listing.path;
    // A missing parent is written as JSON null, which read_dir_listing reads back as nullopt
    // through _member.
    message["parent"] = listing.parent ? json(*listing.parent) : json(nullptr);
    message["places"] = listing.places;
    message["entries"] = listing.entries;
    message["truncated"] = listing.truncated;
    return message;
}

json make_dir_error(std::string_view path, std::string_view message) {
    return {{"type", "dir_error"}, {"path", path}, {"message", message}};
}

json make_session_ended(std::string_view reason) {
    return {{"type", "session_ended"}, {"reason", reason}};
}

// ---- typed readers ----

PointerMessage read_pointer(const json& message) {
    PointerMessage pointer;
    // Unlike the other readers, x and y are required: a missing or null coordinate throws naming
    // it. button defaults to "left".
    const auto x = _opt_int(message, "x");
    const auto y = _opt_int(message, "y");
    if (!x) _wrong_member("x");
    if (!y) _wrong_member("y");
    pointer.x = *x;
    pointer.y = *y;
    pointer.button = _string(message, "button", "left");
    return pointer;
}

int read_scroll_delta(const json& message) {
    return _int(message, "delta", 0);
}

std::string read_key(const json& message) {
    return _string(message, "key", "");
}

int read_monitor_request(const json& message) {
    return _int(message, "monitor", 0);
}

std::string read_quality_preset(const json& message) {
    return _string(message, "preset", "auto");
}

std::string read_text(const json& message) {
    return _string(message, "text", "");
}

std::string read_path(const json& message) {
    return _string(message, "path", "");
}

FileAnnouncement read_file_announcement(const json& message) {
    FileAnnouncement file;
    file.name = _string(message, "name", "");
    const json* size = _member(message, "size");
    if (size != nullptr) {
        // A byte count must be a whole number; 12.5 bytes is as wrong as "12".
        if (!size->is_number_integer()) _wrong_member("size");
        // is_number_integer also holds for unsigned values, so _opt_int64 still runs to refuse
        // counts above INT64_MAX. The optional holds a value because the member was found above;
        // an absent size keeps file.size at its default.
        file.size = *_opt_int64(message, "size");
    }
    file.sha256 = _string(message, "sha256", "");
    return file;
}

CursorPosition read_cursor(const json& message) {
    // A missing coordinate reads as -1.
    return {_int(message, "x", -1), _int(message, "y", -1)};
}

MonitorSelected read_monitor_selected(const json& message) {
    return {_opt_int(message, "monitor"), _opt_int(message, "screen_width"),
            _opt_int(message, "screen_height")};
}

std::string read_error_message(const json& message) {
    // An empty text counts as missing, so an error with "message": "" still shows
    // REMOTE_ERROR_DEFAULT.
    return _text_or(message, "message", REMOTE_ERROR_DEFAULT);
}

std::string read_file_cancelled_message(const json& message) {
    return _text_or(message, "message", REMOTE_PICK_CANCELLED);
}

std::string read_dir_error_message(const json& message) {
    return _text_or(message, "message", DIR_OPEN_FAILED);
}

DirListing read_dir_listing(const json& message) {
    DirListing listing;
    listing.path = _string(message, "path", "");
    listing.parent = _opt_string(message, "parent");
    listing.places = _records<PlaceRecord>(message, "places");
    listing.entries = _records<EntryRecord>(message, "entries");
    listing.truncated = _bool(message, "truncated", false);
    return listing;
}

std::string read_session_ended_reason(const json& message) {
    return _string(message, "reason", "");
}

// ---- byte payloads ----

void append_screen_frame(Bytes& out, std::uint32_t source_width, std::uint32_t source_height,
                         ByteView jpeg) {
    // Source width and height go at offsets 0 and 4, before the JPEG bytes. Appending lets a
    // caller build the payload in a buffer it reuses.
    std::array<std::uint8_t, SCREEN_HEADER_SIZE> header{};
    _put_u32(header.data(), source_width);
    _put_u32(header.data() + 4, source_height);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), jpeg.begin(), jpeg.end());
}

Bytes pack_screen_frame(std::uint32_t source_width, std::uint32_t source_height, ByteView jpeg) {
    Bytes out;
    out.reserve(SCREEN_HEADER_SIZE + jpeg.size());
    append_screen_frame(out, source_width, source_height, jpeg);
    return out;
}

std::optional<ScreenFrameView> unpack_screen_frame(ByteView payload) noexcept {
    // A short payload gives nullopt instead of throwing. A payload of exactly the header size
    // yields an empty JPEG view, which points into payload.
    if (payload.size() < SCREEN_HEADER_SIZE) return std::nullopt;
    return ScreenFrameView{_get_u32(payload.data()), _get_u32(payload.data() + 4),
                           payload.subspan(SCREEN_HEADER_SIZE)};
}

// Four 32-bit words come first, at offsets 0 to 15: source width and height, then frame width and
// height. The tile's x, y, width and height follow as 16-bit words at offsets 16 to 23.
std::array<std::uint8_t, TILE_HEADER_SIZE> encode_tile_header(const TileHeader& header) noexcept {
    std::array<std::uint8_t, TILE_HEADER_SIZE> out{};
    _put_u32(out.data(), header.source_width);
    _put_u32(out.data() + 4, header.source_height);
    _put_u32(out.data() + 8, header.frame_width);
    _put_u32(out.data() + 12, header.frame_height);
    _put_u16(out.data() + 16, header.x);
    _put_u16(out.data() + 18, header.y);
    _put_u16(out.data() + 20, header.width);
    _put_u16(out.data() + 22, header.height);
    return out;
}

void append_tile(Bytes& out, const TileHeader& header, ByteView jpeg) {
    const auto encoded = encode_tile_header(header);
    out.insert(out.end(), encoded.begin(), encoded.end());
    out.insert(out.end(), jpeg.begin(), jpeg.end());
}

Bytes pack_tile(const TileHeader& header, ByteView jpeg) {
    Bytes out;
    out.reserve(TILE_HEADER_SIZE + jpeg.size());
    append_tile(out, header, jpeg);
    return out;
}

TileView unpack_tile(ByteView payload) {
    // Only the length is checked; the header values are passed on as they were read.
    if (payload.size() < TILE_HEADER_SIZE) throw ProtocolError("frame T truncado");
    const std::uint8_t* in = payload.data();
    TileView tile;
    tile.header = {_get_u32(in),      _get_u32(in + 4),  _get_u32(in + 8),  _get_u32(in + 12),
                   _get_u16(in + 16), _get_u16(in + 18), _get_u16(in + 20), _get_u16(in + 22)};
    tile.jpeg = payload.subspan(TILE_HEADER_SIZE);
    return tile;
}

namespace {

constexpr const char* REGIONS_INVALID = "frame R inválido";

// The count is a 16-bit word at offset 17, right after the flags byte at 16. begin_region reads it
// back from out to number each new record.
void _set_region_count(Bytes& out, std::size_t count) {
    _put_u16(out.data() + 17, static_cast<std::uint16_t>(count));
}

}  // namespace

// Resizes out to just the header, with a count of zero, and drops anything after it. This must run
// before begin_region, which reads the count from out.
void start_regions(Bytes& out, const RegionsHeader& header) {
    out.resize(REGIONS_HEADER_SIZE);
    _put_u32(out.data(), header.source_width);
    _put_u32(out.data() + 4, header.source_height);
    _put_u32(out.data() + 8, header.frame_width);
    _put_u32(out.data() + 12, header.frame_height);
    out[16] = header.flags;
    _set_region_count(out, 0);
}

// Appends a record header with a zero length at bytes 9 to 12 and returns its offset. The caller
// then appends only this region's data and calls finish_region before the next begin_region. At
// most REGIONS_MAX records are allowed.
std::size_t begin_region(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                         std::uint16_t height, RegionCoding coding) {
    const std::size_t count = _get_u16(out.data() + 17);
    if (count >= REGIONS_MAX) {
        throw ProtocolError(REGIONS_INVALID);
    }
    const std::size_t at = out.size();
    out.resize(at + REGION_RECORD_HEADER_SIZE);
    std::uint8_t* record = out.data() + at;
    _put_u16(record, x);
    _put_u16(record + 2, y);
    _put_u16(record + 4, width);
    _put_u16(record + 6, height);
    record[8] = static_cast<std::uint8_t>(coding);
    _put_u32(record + 9, 0);
    _set_region_count(out, count + 1);
    return at;
}

void finish_region(Bytes& out, std::size_t record_offset) {
    // Everything after the record header up to the end of out counts as the length. If out grew by
    // 1000 bytes after the header, 1000 is patched into bytes 9 to 12 of the record.
    const std::size_t length = out.size() - record_offset - REGION_RECORD_HEADER_SIZE;
    if (length > 0xFFFFFFFFu) {
        throw ProtocolError(REGIONS_INVALID);
    }
    _put_u32(out.data() + record_offset + 9, static_cast<std::uint32_t>(length));
}

void append_region(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                   std::uint16_t height, RegionCoding coding, ByteView data) {
    const std::size_t at = begin_region(out, x, y, width, height, coding);
    out.insert(out.end(), data.begin(), data.end());
    finish_region(out, at);
}

// On a throw, out may still hold the regions parsed before the bad record.
void unpack_regions(ByteView payload, RegionsView& out) {
    out.regions.clear();
    if (payload.size() < REGIONS_HEADER_SIZE) {
        throw ProtocolError(REGIONS_INVALID);
    }
    const std::uint8_t* in = payload.data();
    out.header = {_get_u32(in), _get_u32(in + 4), _get_u32(in + 8), _get_u32(in + 12), in[16]};
    const std::size_t count = _get_u16(in + 17);
    if (count > REGIONS_MAX) {
        throw ProtocolError(REGIONS_INVALID);
    }
    out.regions.reserve(count);
    // Regions may overlap, but their summed area may be at most twice the frame area: 4,147,200
    // pixels for a 1920×1080 frame. The limit is computed in 64 bits.
    const std::uint64_t area_limit =
        2 * std::uint64_t{out.header.frame_width} * std::uint64_t{out.header.frame_height};
    std::uint64_t area = 0;
    std::size_t at = REGIONS_HEADER_SIZE;
    for (std::size_t i = 0; i < count; ++i) {
        // at never passes payload.size(), so this subtraction cannot wrap. It checks that a full
        // record header remains.
        if (payload.size() - at < REGION_RECORD_HEADER_SIZE) {
            throw ProtocolError(REGIONS_INVALID);
        }
        const std::uint8_t* record = in + at;
        RegionView region;
        region.x = _get_u16(record);
        region.y = _get_u16(record + 2);
        region.width = _get_u16(record + 4);
        region.height = _get_u16(record + 6);
        const std::uint8_t coding = record[8];
        const std::size_t length = _get_u32(record + 9);
        at += REGION_RECORD_HEADER_SIZE;
        // A record is refused for a coding past RegionCoding::packed, for zero width or height,
        // for reaching past the frame, or for a length larger than the bytes that remain. The
        // bounds are summed in 64 bits, so 65535 + 65535 cannot wrap.
        if (coding > static_cast<std::uint8_t>(RegionCoding::packed) || region.width == 0 ||
            region.height == 0 ||
            std::uint64_t{region.x} + region.width > out.header.frame_width ||
            std::uint64_t{region.y} + region.height > out.header.frame_height ||
            length > payload.size() - at) {
            throw ProtocolError(REGIONS_INVALID);
        }
        area += std::uint64_t{region.width} * region.height;
        if (area > area_limit) {
            throw ProtocolError(REGIONS_INVALID);
        }
        region.coding = static_cast<RegionCoding>(coding);
        region.data = payload.subspan(at, length);
        at += length;
        out.regions.push_back(region);
    }
    // Bytes left after the last counted record make the payload invalid.
    if (at != payload.size()) {
        throw ProtocolError(REGIONS_INVALID);
    }
}

}  // namespace ondalume

namespace ondalume {
namespace {

constexpr const char* CHANGES_INVALID = "frame C inválido";
constexpr std::uint32_t CHANGE_NUMBER_MAX = 0xFFFF;

// Base-128 varint, low bits first: seven bits per byte, with the high bit set on every byte but
// the last. For example, 300 is written as 0xAC 0x02, which is 44 + 2×128.
void _put_number(Bytes& out, std::uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// A record's number: at most three bytes and at most 65535.
std::uint32_t _take_number(ByteView payload, std::size_t& at) {
    std::uint32_t value = 0;
    // Shifts 0, 7 and 14 cover at most three bytes. A third byte that still has its high bit set
    // ends the loop and throws. 65535 takes exactly three bytes, so every uint16 that _put_number
    // writes reads back.
    for (int shift = 0; shift < 21; shift += 7) {
        if (at >= payload.size()) {
            throw ProtocolError(CHANGES_INVALID);
        }
        const std::uint8_t byte = payload[at++];
        value |= std::uint32_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) {
            if (value > CHANGE_NUMBER_MAX) {
                throw ProtocolError(CHANGES_INVALID);
            }
            return value;
        }
    }
    throw ProtocolError(CHANGES_INVALID);
}

// Every change record starts with x, y, width and height as varints, then the coding byte. A 64×64
// rectangle at (0,0) takes 00 00 40 40 followed by the coding.
void _put_change_rect(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                      std::uint16_t height, RegionCoding coding) {
    _put_number(out, x);
    _put_number(out, y);
    _put_number(out, width);
    _put_number(out, height);
    out.push_back(static_cast<std::uint8_t>(coding));
}

}  // namespace

void append_change(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                   std::uint16_t height, RegionCoding coding, ByteView data) {
    // move records carry a source position instead of data, so they must go through append_move.
    // Lengths above 32 bits are refused, which keeps them within the five bytes unpack_changes
    // reads.
    if (coding == RegionCoding::move || data.size() > 0xFFFFFFFFu) {
        throw ProtocolError(CHANGES_INVALID);
    }
    _put_change_rect(out, x, y, width, height, coding);
    // The same varint as _put_number, applied to a size_t: 200 bytes become 0xC8 0x01.
    std::size_t length = data.size();
    while (length >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(length | 0x80));
        length >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), data.begin(), data.end());
}

// Writes no length and no data; the record ends with the source position the rectangle is copied
// from.
void append_move(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                 std::uint16_t height, std::uint16_t source_x, std::uint16_t source_y) {
    _put_change_rect(out, x, y, width, height, RegionCoding::move);
    _put_number(out, source_x);
    _put_number(out, source_y);
}

// A C payload has no header, so the picture size comes from the caller and is copied into
// out.header with flags 0. A negative size clamps to 0, and then every rectangle fails the bounds
// check. An empty payload gives no regions.
void unpack_changes(ByteView payload, int picture_width, int picture_height, RegionsView& out) {
    out.regions.clear();
    const auto w = static_cast<std::uint64_t>(std::max(0, picture_width));
    const auto h = static_cast<std::uint64_t>(std::max(0, picture_height));
    out.header = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                  static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 0};
    const std::uint64_t area_limit = 2 * w * h;
    std::uint64_t area = 0;
    std::size_t at = 0;
    while (at < payload.size()) {
        // Checked before each further record, so exactly REGIONS_MAX records pass and the bytes of
        // one more throw.
        if (out.regions.size() == REGIONS_MAX) {
            throw ProtocolError(CHANGES_INVALID);
        }
        RegionView region;
        // These casts lose nothing, because _take_number refuses anything above 65535.
        region.x = static_cast<std::uint16_t>(_take_number(payload, at));
        region.y = static_cast<std::uint16_t>(_take_number(payload, at));
        region.width = static_cast<std::uint16_t>(_take_number(payload, at));
        region.height = static_cast<std::uint16_t>(_take_number(payload, at));
        if (at >= payload.size()) {
            throw ProtocolError(CHANGES_INVALID);
        }
        const std::uint8_t coding = payload[at++];
        if (coding > static_cast<std::uint8_t>(RegionCoding::move) || region.width == 0 ||
            region.height == 0 || std::uint64_t{region.x} + region.width > w ||
            std::uint64_t{region.y} + region.height > h) {
            throw ProtocolError(CHANGES_INVALID);
        }
        region.coding = static_cast<RegionCoding>(coding);
        if (region.coding == RegionCoding::move) {
            region.source_x = static_cast<std::uint16_t>(_take_number(payload, at));
            region.source_y = static_cast<std::uint16_t>(_take_number(payload, at));
            // The source rectangle has the destination's size and must also lie inside the
            // picture.
            if (std::uint64_t{region.source_x} + region.width > w ||
                std::uint64_t{region.source_y} + region.height > h) {
                throw ProtocolError(CHANGES_INVALID);
            }
        } else {
            // Lengths are plain LEB128 (up to 5 bytes), bounded by what follows.
            std::uint64_t length = 0;
            for (int shift = 0;; shift += 7) {
                // shift runs 0, 7, ..., 28, so five bytes at most and a sixth throws. The 64-bit
                // sum holds all 35 bits, and the check below bounds the length by the bytes left.
                if (at >= payload.size() || shift > 28) {
                    throw ProtocolError(CHANGES_INVALID);
                }
                const std::uint8_t byte = payload[at++];
                length |= std::uint64_t{byte & 0x7Fu} << shift;
                if ((byte & 0x80) == 0) {
                    break;
                }
            }
            if (length > payload.size() - at) {
                throw ProtocolError(CHANGES_INVALID);
            }
            region.data = payload.subspan(at, static_cast<std::size_t>(length));
            at += static_cast<std::size_t>(length);
        }
        // Same summed-area limit as unpack_regions, twice the picture area, with move records
        // counted too.
        area += std::uint64_t{region.width} * region.height;
        if (area > area_limit) {
            throw ProtocolError(CHANGES_INVALID);
        }
        out.regions.push_back(region);
    }
}

}  // namespace ondalume
