#pragma once
// The access-log queue: events waiting to be delivered to the relay, oldest first, mirrored to
// events_queue.jsonl so that nothing recorded is lost when the application (or the computer)
// stops before the relay could take it.
//
// File format: one item per line as compact JSON (UTF-8, no escapes for characters outside
// ASCII), in queue order; after every change the whole queue is written to a temporary,
// flushed, and renamed over events_queue.jsonl, so the file always holds a whole queue.
//
// Threads: every member may be called from any thread. One mutex guards the items and every
// rewrite of the file; nothing here touches the network. Items are identified by their `id`:
// remove_head removes an item only while it is still at the head, so a delivery that raced with
// another change never drops the wrong item.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondalume {

inline constexpr const char* EVENT_QUEUE_FILE = "events_queue.jsonl";
// Seconds after which a queued event is given up (30 days).
inline constexpr std::int64_t EVENT_MAX_AGE = 2592000;
// Longest queue file read at start-up; a larger file is read up to this size only, so a runaway
// file cannot take the memory of the application (lines beyond it are lost as unreadable).
inline constexpr std::size_t MAX_EVENT_QUEUE_FILE = 64 * 1024 * 1024;

struct EventItem {
    std::string id;       // 16 lower-case hexadecimal digits; names the item inside the file only
    std::int64_t ts = 0;  // seconds since the epoch when recorded
    std::string event;
    std::string session;
    nlohmann::json detail = nlohmann::json::object();

    nlohmann::json to_json() const;
};

// A new item: a fresh random id, `ts` = now, `detail` a copy of the given object (an empty
// object when it is not an object) with `at` = now added unless present.
EventItem make_event_item(const std::string& event, const std::string& session,
                          const nlohmann::json& detail, std::int64_t now);

// The items of a queue file's text, in order: a line is taken when it is a JSON object with a
// non-empty text `event` and a `ts` that converts to a whole number (an integer, a number with a
// fraction cut off, or a text of digits) not below `cutoff`; every other line is skipped.
// A missing `session` reads as empty text; a missing or malformed `id` gets a fresh one.
std::vector<EventItem> parse_event_queue(std::string_view text, std::int64_t cutoff);

// The file text of a queue (one compact line per item, each ending with a line feed).
std::string serialize_event_queue(const std::deque<EventItem>& items);

class EventQueue {
public:
    // folder: where events_queue.jsonl lives; nullopt keeps the queue in memory only. Loads the
    // file at once, dropping items older than now - EVENT_MAX_AGE; a missing or unreadable file
    // starts an empty queue.
    EventQueue(std::optional<std::filesystem::path> folder, std::int64_t now);
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Appends and rewrites the file (write failures are ignored: the queue in memory stays
    // complete and the next change writes it again).
    void push(EventItem item);
    // A copy of the oldest item.
    std::optional<EventItem> head() const;
    // Removes the head when its id is `id` and rewrites the file; false when the head is another
    // item (or the queue is empty).
    bool remove_head(const std::string& id);
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Copies of every item, oldest first.
    std::vector<EventItem> items() const;
    // events_queue.jsonl in the folder, or nullopt for an in-memory queue.
    std::optional<std::filesystem::path> file() const;

private:
    void _save_locked() const;

    std::optional<std::filesystem::path> folder_;
    mutable std::mutex mutex_;
    std::deque<EventItem> items_;
};

}  // namespace ondalume
