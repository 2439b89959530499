#pragma once
// The per-connection record shared by a session's command loop and its screen sender.

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ondalume {

// One physical monitor as the host offers it to the controller.
struct HostMonitor {
    int id = 1;              // 1-based
    std::string label;       // "Tela <id>"
    int left = 0;
    int top = 0;
    int width = 1;
    int height = 1;
    bool primary = false;
};

struct SessionState {
    std::mutex lock;  // guards every field below
    int monitor_index = 1;
    std::vector<HostMonitor> monitors;
    std::string quality = "auto";
    std::set<std::string> caps;
    bool clean_disconnect = false;

    bool has_cap(const std::string& name) {
        std::lock_guard guard(lock);
        return caps.count(name) != 0;
    }
};

}  // namespace ondalume
