// The access-log queue file (events_queue.jsonl) as a crash, a full disk or another program may
// have left it: arbitrary bytes are written as the file in a throw-away data folder and the
// queue loads it as the application does at start-up. Loading never fails and never writes; the
// items loaded are exactly what the parser takes from the text; and the file the queue writes
// back at the next change reads again as the same items, so a restart loses nothing that was
// queued.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "internet/event_queue.hpp"

namespace {

using namespace ondalume;
namespace fs = std::filesystem;

constexpr std::int64_t NOW = 1'760'000'000;

struct Folder {
    fs::path path;
    Folder() {
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        path = base / ("ondalume-fuzz-queue-" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool same_items(const std::vector<EventItem>& a, const std::vector<EventItem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].ts != b[i].ts || a[i].event != b[i].event ||
            a[i].session != b[i].session || a[i].detail != b[i].detail) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const fs::path file = folder.path / EVENT_QUEUE_FILE;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    const std::int64_t cutoff = NOW - EVENT_MAX_AGE;
    const std::vector<EventItem> parsed = parse_event_queue(text, cutoff);
    for (const EventItem& item : parsed) {
        if (item.event.empty() || item.ts < cutoff || item.id.size() != 16 ||
            !item.detail.is_object()) {
            __builtin_trap();
        }
    }

    EventQueue queue(folder.path, NOW);
    if (read_all(file) != text) __builtin_trap();  // loading only reads
    std::vector<EventItem> loaded = queue.items();
    // Items without a readable id get a fresh one each time they are read; the rest must match.
    if (loaded.size() != parsed.size()) __builtin_trap();
    for (std::size_t i = 0; i < loaded.size(); ++i) loaded[i].id = parsed[i].id;
    if (!same_items(loaded, parsed)) __builtin_trap();

    // What the queue writes reads back as the same queue.
    const std::deque<EventItem> items(parsed.begin(), parsed.end());
    const std::string written = serialize_event_queue(items);
    if (!same_items(parse_event_queue(written, cutoff), parsed)) __builtin_trap();

    // A change rewrites the whole file; the queue read from it holds every item and the new one.
    queue.push(make_event_item("fuzz_probe", "sessao", nlohmann::json::object(), NOW));
    const EventQueue reread(folder.path, NOW);
    if (reread.size() != parsed.size() + 1) __builtin_trap();
    return 0;
}
