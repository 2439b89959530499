#include "platform/platform.hpp"

#include "platform/linux/xdg_autostart.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_display.hpp"
#include "platform/x11/x11_input.hpp"

namespace ondalume {

bool desktop_available(const std::string& display_name) {
    return x11::display_available(display_name);
}

std::unique_ptr<ScreenCapture> make_screen_capture(const std::string& display_name) {
    X11CaptureOptions options;
    options.display_name = display_name;
    return std::make_unique<X11Capture>(options);
}

std::unique_ptr<InputInjector> make_input_injector(const std::string& display_name) {
    return std::make_unique<X11InputInjector>(display_name);
}

std::unique_ptr<Autostart> make_autostart(std::filesystem::path executable,
                                          std::filesystem::path folder) {
    if (folder.empty()) {
        folder = default_autostart_folder();
    }
    return std::make_unique<XdgAutostart>(std::move(executable), std::move(folder));
}

bool exclude_window_from_capture(std::uintptr_t native_window) {
    static_cast<void>(native_window);
    return false;
}

}  // namespace ondalume
