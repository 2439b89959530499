/*
 * Keeps the list of recent accesses as a JSON array and one thumbnail file per listed ID.
 * load_recents parses the file tolerantly, keeping only objects whose id reduces to nine digits;
 * with_access puts a fresh entry at the head; save_recents writes the list back through an atomic
 * replace. Thumbnail names are built from the same nine-digit IDs, so prune_recent_previews can
 * delete pictures whose IDs left the list. Errors are logged and swallowed, never thrown.
 */
#include "app/ui/recents.hpp"

#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/ui/ui_text.hpp"
#include "imaging/thumbnail.hpp"
#include "protocol/diagnostic_log.hpp"
#include "security/atomic_file.hpp"

namespace ondalume {

namespace {

// Length an ID must have after its non-digits are dropped; both loading and thumbnail paths check
// it.
constexpr std::size_t ID_DIGITS = 9;

// A JSON value as text: strings as they are, anything else in its JSON form.
std::string as_text(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Compact dump with the replace handler, so invalid UTF-8 becomes replacement characters
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::filesystem::path recents_file(const std::filesystem::path& data_dir) {
    return data_dir / "recent.json";
}

std::filesystem::path recent_previews_dir(const std::filesystem::path& data_dir) {
    return data_dir / "recent-previews";
}

std::vector<RecentEntry> load_recents(const std::filesystem::path& file) {
    std::vector<RecentEntry> items;
    try {
        std::ifstream in(file, std::ios::binary);
        // A missing or unopenable file gives the empty list without a warning.
        if (!in) {
            return items;
        }
        const nlohmann::json document = nlohmann::json::parse(in);
        if (!document.is_array()) {
            return items;
        }
        for (const auto& element : document) {
            if (!element.is_object()) {
                continue;
            }
            const auto id_field = element.find("id");
            if (id_field == element.end()) {
                continue;
            }
            // A numeric id 123456789 dumps as "123456789" and a string "123-456-789" reduces to
            // the same nine digits; any other digit count skips the element.
            std::string id = digits_only(as_text(*id_field));
            if (id.size() != ID_DIGITS) {
                continue;
            }
            RecentEntry entry;
            entry.id = std::move(id);
            const auto name = element.find("name");
            if (name != element.end() && !name->is_null()) {
                entry.name = as_text(*name);
            }
            if (entry.name.empty()) {
                entry.name = RECENT_DEFAULT_NAME;
            }
            const auto when = element.find("last_access");
            if (when != element.end() && !when->is_null()) {
                entry.last_access = as_text(*when);
            }
            items.push_back(std::move(entry));
            // Only valid entries count toward the limit, so skipped elements do not shorten the
            // list.
            if (items.size() == RECENTS_KEPT) {
                break;
            }
        }
    } catch (const std::exception& error) {
        // An unreadable history starts empty; the next access writes a good one.
        log_warning("recents", "", std::string("histórico ilegível: ") + error.what());
        // Any exception, a parse error included, yields an empty list rather than a partial one.
        items.clear();
    }
    return items;
}

void save_recents(const std::filesystem::path& file, const std::vector<RecentEntry>& items) {
    try {
        // ordered_json keeps id, name and last_access in that order inside each object.
        nlohmann::ordered_json document = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < items.size() && i < RECENTS_KEPT; ++i) {
            document.push_back({{"id", items[i].id},
                                {"name", items[i].name},
                                {"last_access", items[i].last_access}});
        }
        // The parent folder is made first so the atomic write has a place to create its file.
        create_private_folder(file.parent_path());
        write_file_atomically(
            file, document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& error) {
        // The history is a convenience; a failed write keeps the previous file.
        log_warning("recents", "", std::string("histórico não salvo: ") + error.what());
    }
}

std::vector<RecentEntry> with_access(std::vector<RecentEntry> items, std::string_view id,
                                     std::string_view name, std::string_view when) {
    // The ID is reduced to digits but its length is not checked here; an entry without nine digits
    // is written and then dropped by the next load.
    RecentEntry entry{digits_only(id), std::string(name), std::string(when)};
    if (entry.name.empty()) {
        entry.name = RECENT_DEFAULT_NAME;
    }
    // Removing the same ID before inserting keeps each ID once: [A, B, C] after an access to B
    // becomes [B, A, C].
    std::erase_if(items, [&](const RecentEntry& item) { return item.id == entry.id; });
    items.insert(items.begin(), std::move(entry));
    if (items.size() > RECENTS_KEPT) {
        items.resize(RECENTS_KEPT);
    }
    return items;
}

std::string format_access_time(std::time_t when) {
    std::tm local{};
    // A time that cannot be converted to local time gives an empty string.
    if (localtime_r(&when, &local) == nullptr) {
        return {};
    }
    char text[32];
    // A four-digit year gives 16 characters, well inside the buffer; strftime returns 0 if it did
    // not fit.
    const std::size_t length = std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
    return std::string(text, length);
}

std::optional<std::filesystem::path> recent_preview_path(const std::filesystem::path& dir,
                                                         std::string_view id) {
    const std::string digits = digits_only(id);
    if (digits.size() != ID_DIGITS) {
        return std::nullopt;
    }
    return dir / (digits + ".jpg");
}

std::optional<std::filesystem::path> save_recent_preview(const std::filesystem::path& dir,
                                                         std::string_view id, ImageView screen) {
    const auto path = recent_preview_path(dir, id);
    if (!path || screen.empty()) {
        return std::nullopt;
    }
    try {
        const auto jpeg = make_thumbnail(screen);
        if (!jpeg) {
            return std::nullopt;
        }
        create_private_folder(dir);
        write_file_atomically(
            *path, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
        return path;
    } catch (const std::exception& error) {
        log_warning("recents", "", std::string("miniatura não salva: ") + error.what());
        return std::nullopt;
    }
}

void prune_recent_previews(const std::filesystem::path& dir, const std::vector<std::string>& ids) {
    std::set<std::string> keep;
    for (const auto& id : ids) {
        keep.insert(digits_only(id));
    }
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error)) {
        return;
    }
    // Paths are collected first and deleted afterwards, so the folder is not changed while it is
    // being iterated.
    std::vector<std::filesystem::path> doomed;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        const auto& path = it->path();
        // With keep {123456789}, 123456789.jpg stays, 987654321.jpg is deleted, and notes.txt is
        // left alone whatever its name.
        if (path.extension() == ".jpg" && !keep.contains(path.stem().string())) {
            doomed.push_back(path);
        }
    }
    for (const auto& path : doomed) {
        // A failed removal only sets the error code; the loop continues with the rest.
        std::filesystem::remove(path, error);
    }
}

}  // namespace ondalume
