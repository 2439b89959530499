/*
 * Keeps a queue of event records in memory, mirrored to a JSON-lines file in an optional folder.
 * The constructor loads the file, dropping malformed lines and records older than EVENT_MAX_AGE.
 * push and remove_head change the deque under mutex_ and then rewrite the whole file atomically.
 * remove_head takes the id the caller saw from head(), so a caller holding an id that is no longer
 * at the front removes nothing. Without a folder the queue lives only in memory.
 */
#include "internet/event_queue.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include "security/atomic_file.hpp"
#include "security/crypto.hpp"

namespace ondalume {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string new_item_id() {
    // Eight random bytes as lowercase hex: the 16-character form that is_item_id accepts when a
    // loaded line keeps its id.
    return hex_lower(random_bytes(8));
}

// `ts` as a whole number, the way the queue file may hold it.
std::optional<std::int64_t> whole_seconds(const json& value) {
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Floats are truncated toward zero; the 9e18 bound keeps the cast within int64 range,
        // whose maximum is about 9.22e18.
        if (!std::isfinite(number) || std::fabs(number) > 9.0e18) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::size_t start = 0;
        // Trailing blanks, line ends included, are trimmed, but only spaces and tabs are trimmed
        // at the front; a string of nothing but blanks yields no value.
        const std::size_t end = text.find_last_not_of(" \t\r\n");
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) {
            ++start;
        }
        if (end == std::string::npos || start > end) {
            return std::nullopt;
        }
        std::string digits = text.substr(start, end - start + 1);
        bool negative = false;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            negative = digits[0] == '-';
            digits.erase(0, 1);
        }
        // At most 18 digits, so number * 10 + digit cannot overflow int64; e.g. " -42 " gives -42,
        // while "1e3" gives no value.
        if (digits.empty() || digits.size() > 18) {
            return std::nullopt;
        }
        std::int64_t number = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            number = number * 10 + (c - '0');
        }
        return negative ? -number : number;
    }
    return std::nullopt;
}

bool is_item_id(const json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 16) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

json EventItem::to_json() const {
    return json{{"id", id}, {"ts", ts}, {"event", event}, {"session", session}, {"detail", detail}};
}

EventItem make_event_item(const std::string& event, const std::string& session, const json& detail,
                          std::int64_t now) {
    EventItem item;
    item.id = new_item_id();
    item.ts = now;
    item.event = event;
    item.session = session;
    // A detail that is not an object is replaced by an empty one; "at" defaults to the creation
    // time, but a value the caller supplies is kept.
    item.detail = detail.is_object() ? detail : json::object();
    if (!item.detail.contains("at")) {
        item.detail["at"] = now;
    }
    return item;
}

std::vector<EventItem> parse_event_queue(std::string_view text, std::int64_t cutoff) {
    std::vector<EventItem> items;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        // start moves past the line feed, and a last line without one ends at the end of the text;
        // empty lines fail to parse and are skipped.
        start = end + 1;

        json value = json::parse(line, nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            continue;
        }
        const auto event = value.find("event");
        if (event == value.end() || !event->is_string() ||
            event->get_ref<const std::string&>().empty()) {
            continue;
        }
        const auto ts = value.find("ts");
        if (ts == value.end()) {
            continue;
        }
        const auto seconds = whole_seconds(*ts);
        // Records whose ts is before cutoff are dropped, so old events expire at the next load.
        if (!seconds || *seconds < cutoff) {
            continue;
        }
        EventItem item;
        item.ts = *seconds;
        item.event = event->get<std::string>();
        const auto id = value.find("id");
        // An id that is missing, or that is not 16 lowercase hex characters, is replaced with a
        // new one.
        item.id = id != value.end() && is_item_id(*id) ? id->get<std::string>() : new_item_id();
        const auto session = value.find("session");
        if (session != value.end() && session->is_string()) {
            item.session = session->get<std::string>();
        } else if (session != value.end() && !session->is_null()) {
            // A session that is neither a string nor null is kept as its JSON text; e.g. 42
            // becomes "42".
            item.session = session->dump();
        }
        const auto detail = value.find("detail");
        item.detail = detail != value.end() && detail->is_object() ? *detail : json(json::object());
        items.push_back(std::move(item));
    }
    return items;
}

std::string serialize_event_queue(const std::deque<EventItem>& items) {
    std::string text;
    for (const auto& item : items) {
        // Uses the same compact form and invalid-UTF-8 replacement as the control lines, one
        // object per line, which parse_event_queue reads back.
        text += item.to_json().dump(-1, ' ', false, json::error_handler_t::replace);
        text.push_back('\n');
    }
    return text;
}

EventQueue::EventQueue(std::optional<fs::path> folder, std::int64_t now)
    : folder_(std::move(folder)) {
    const auto path = file();
    if (!path) {
        return;
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        return;
    }
    // Read up to the limit; a read that fails part-way keeps what was read before it.
    std::string text;
    char buffer[16384];
    // The read stops at MAX_EVENT_QUEUE_FILE bytes, so a larger file is cut there; a partial last
    // line that no longer parses is then dropped.
    while (text.size() < MAX_EVENT_QUEUE_FILE && in) {
        in.read(buffer, static_cast<std::streamsize>(
                            std::min(sizeof buffer, MAX_EVENT_QUEUE_FILE - text.size())));
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    for (auto& item : parse_event_queue(text, now - EVENT_MAX_AGE)) {
        items_.push_back(std::move(item));
    }
}

std::optional<fs::path> EventQueue::file() const {
    if (!folder_) {
        return std::nullopt;
    }
    return *folder_ / EVENT_QUEUE_FILE;
}

void EventQueue::push(EventItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    _save_locked();
}

std::optional<EventItem> EventQueue::head() const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        return std::nullopt;
    }
    return items_.front();
}

bool EventQueue::remove_head(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Removes only when id matches the current head, so a caller whose item was already removed
    // cannot drop the next one.
    if (items_.empty() || items_.front().id != id) {
        return false;
    }
    items_.pop_front();
    _save_locked();
    return true;
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<EventItem> EventQueue::items() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can iterate without holding mutex_.
    return {items_.begin(), items_.end()};
}

void EventQueue::_save_locked() const {
    const auto path = file();
    if (!path) {
        return;
    }
    try {
        std::error_code ignored;
        // Errors from creating the folder are ignored here; the write is attempted regardless.
        fs::create_directories(*folder_, ignored);
        write_file_atomically(*path, serialize_event_queue(items_), PRIVATE_FILE_PERMS);
    } catch (const std::exception&) {
        // The queue in memory stays complete; the next change writes the file again.
    }
}

}  // namespace ondalume
