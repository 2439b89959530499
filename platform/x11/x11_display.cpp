#include "platform/x11/x11_display.hpp"

#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/platform_error.hpp"

namespace ondalume::x11 {

namespace {

// Xlib keeps one error handler for the whole process. Ours records errors for the displays this
// backend opened and passes every other display's errors to whatever handler was there before.
struct Registry {
    std::mutex mutex;
    std::unordered_map<Display*, std::shared_ptr<DisplayConnection::State>> displays;
    XErrorHandler previous = nullptr;
    XIOErrorHandler previous_io = nullptr;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

int record_error(Display* display, XErrorEvent* event) {
    Registry& reg = registry();
    std::shared_ptr<DisplayConnection::State> state;
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(reg.mutex);
        const auto found = reg.displays.find(display);
        if (found != reg.displays.end()) {
            state = found->second;
        }
        previous = reg.previous;
    }
    if (state) {
        int expected = 0;
        state->first_error.compare_exchange_strong(expected, event->error_code);
        return 0;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

// Xlib's default handler for a broken connection ends the process itself. For our displays this
// handler returns instead, which makes Xlib call the display's exit handler below.
int note_io_error(Display* display) {
    Registry& reg = registry();
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(reg.mutex);
        const auto found = reg.displays.find(display);
        if (found != reg.displays.end()) {
            found->second->lost = true;
            return 0;
        }
        previous = reg.previous_io;
    }
    return previous != nullptr ? previous(display) : 0;
}

void mark_lost(Display* display, void* user_data) {
    static_cast<void>(display);
    static_cast<DisplayConnection::State*>(user_data)->lost = true;
    // Returning (instead of exiting) leaves the display flagged as broken: Xlib then fails
    // every further request on it quietly, and the owner reports the loss.
}

void install_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.previous = XSetErrorHandler(record_error);
        reg.previous_io = XSetIOErrorHandler(note_io_error);
        // Writing to a display whose server is gone raises SIGPIPE, which by default ends the
        // process before Xlib's I/O error handling can mark the display lost; ignored, the
        // write fails with EPIPE and the display is marked lost like any other I/O error. Left
        // alone when the program already handles the signal.
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            ::signal(SIGPIPE, SIG_IGN);
        }
    });
}

}  // namespace

DisplayConnection::DisplayConnection(const std::string& name) : state_(std::make_shared<State>()) {
    install_handlers_once();
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display_ == nullptr) {
        const char* env = std::getenv("DISPLAY");
        const std::string shown = !name.empty() ? name : (env != nullptr ? env : "");
        throw PlatformError("Não foi possível abrir a tela X11 \"" + shown + "\"");
    }
    XSetIOErrorExitHandler(display_, mark_lost, state_.get());
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.displays[display_] = state_;
}

DisplayConnection::~DisplayConnection() {
    XCloseDisplay(display_);
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Another thread may already have opened a display at the same address; leave its entry.
    const auto found = reg.displays.find(display_);
    if (found != reg.displays.end() && found->second == state_) {
        reg.displays.erase(found);
    }
}

bool DisplayConnection::lost() const {
    return state_->lost.load();
}

void DisplayConnection::throw_if_lost() const {
    if (lost()) {
        throw PlatformError("Conexão com a tela perdida");
    }
}

int DisplayConnection::sync_and_take_error() {
    XSync(display_, False);
    throw_if_lost();
    return take_error();
}

int DisplayConnection::take_error() {
    return state_->first_error.exchange(0);
}

void keep_lost_connection(std::unique_ptr<DisplayConnection> connection) {
    static std::mutex mutex;
    // Never destroyed: closing these at exit would wait just the same.
    static auto* const kept = new std::vector<std::unique_ptr<DisplayConnection>>();
    std::lock_guard lock(mutex);
    if (kept->size() < MAX_KEPT_LOST_DISPLAYS) {
        kept->push_back(std::move(connection));
    } else {
        static_cast<void>(connection.release());
    }
}

bool display_available(const std::string& name) {
    install_handlers_once();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display == nullptr) {
        return false;
    }
    XCloseDisplay(display);
    return true;
}

}  // namespace ondalume::x11
