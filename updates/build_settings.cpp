// Values fixed when the application is built (see updates/CMakeLists.txt).

#include <string>
#include <string_view>
#include <vector>

#include "updates/manifest.hpp"

#ifndef ONDALUME_UPDATE_PUBLIC_KEYS
#error "ONDALUME_UPDATE_PUBLIC_KEYS must be defined by the build"
#endif
#ifndef ONDALUME_UPDATE_BASE_URL
#error "ONDALUME_UPDATE_BASE_URL must be defined by the build"
#endif

namespace ondalume {

namespace {

// The build passes the keys as one text separated by ",".
std::vector<std::string> _split_keys(std::string_view text) {
    std::vector<std::string> keys;
    while (!text.empty()) {
        const auto comma = text.find(',');
        keys.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return clean_update_keys(keys);
}

}  // namespace

const std::vector<std::string> PINNED_UPDATE_PUBLIC_KEYS = _split_keys(ONDALUME_UPDATE_PUBLIC_KEYS);
const std::string_view DEFAULT_UPDATE_BASE_URL = ONDALUME_UPDATE_BASE_URL;

}  // namespace ondalume
