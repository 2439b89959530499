// The window's side of the relay client: its readiness for the badges and links, the update
// settings it carries, and its stop at the end.

#include <chrono>

#include "app/ui/main_window.hpp"
#include "internet/relay_client.hpp"

namespace ondalume {

namespace {
// How long the end of the program waits for the access log to reach the relay.
constexpr std::chrono::seconds ACCESS_LOG_FLUSH{3};
}  // namespace

bool MainWindow::_relay_enabled() const {
    return relay_ && relay_->enabled();
}

bool MainWindow::_relay_ready() const {
    return relay_ && relay_->is_ready();
}

bool MainWindow::_device_has_token() const {
    return relay_ ? !relay_->device_token().empty() : !identity_.device_token.empty();
}

void MainWindow::_stop_relay() {
    if (!relay_) {
        return;
    }
    relay_->flush_events(ACCESS_LOG_FLUSH);
    relay_->stop();
}

nlohmann::json MainWindow::_update_settings() const {
    if (!relay_) {
        return nlohmann::json::object();
    }
    const RelayConfig config = relay_->config();
    auto it = config.find("updates");
    return it != config.end() && it->is_object() ? *it : nlohmann::json::object();
}

}  // namespace ondalume
