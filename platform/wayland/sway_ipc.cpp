#include "platform/wayland/sway_ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace ondalume::sway {
namespace {

constexpr char MAGIC[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::size_t HEADER = sizeof MAGIC + 8;
// A tree of a busy desktop is some hundreds of kilobytes; more is not sway.
constexpr std::uint32_t MAX_REPLY = 16u << 20;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` on fd until the deadline; false when it passed.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

bool send_all(int fd, const char* data, std::size_t size,
              std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool receive_all(int fd, char* data, std::size_t size,
                 std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(fd, POLLIN, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::optional<nlohmann::json> ask(const std::string& socket, std::uint32_t type,
                                  const std::string& payload, std::chrono::milliseconds limit) {
    const auto reply = exchange(socket, type, payload, limit);
    if (!reply) {
        return std::nullopt;
    }
    auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

int integer(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<int>() : 0;
}

struct Window {
    DesktopRect rect;
    int content_width = 0;
    int content_height = 0;
};

// Every window of `pid` titled `title`, walking tiled and floating children alike.
void find_windows(const nlohmann::json& node, int pid, const std::string& title,
                  std::vector<Window>& out, int depth = 0) {
    if (!node.is_object() || depth > 64) {
        return;
    }
    const auto name = node.find("name");
    if (integer(node, "pid") == pid && name != node.end() && name->is_string() &&
        name->get<std::string>() == title) {
        const auto rect = node.find("rect");
        const auto content = node.find("window_rect");
        if (rect != node.end() && rect->is_object()) {
            Window window;
            window.rect = {integer(*rect, "x"), integer(*rect, "y"), integer(*rect, "width"),
                           integer(*rect, "height")};
            if (content != node.end() && content->is_object()) {
                window.content_width = integer(*content, "width");
                window.content_height = integer(*content, "height");
            }
            out.push_back(window);
        }
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        const auto list = node.find(children);
        if (list != node.end() && list->is_array()) {
            for (const auto& child : *list) {
                find_windows(child, pid, title, out, depth + 1);
            }
        }
    }
}

std::vector<Window> windows(const std::string& socket, int pid, const std::string& title,
                            std::chrono::milliseconds limit) {
    std::vector<Window> found;
    if (const auto tree = ask(socket, GET_TREE, "", limit)) {
        find_windows(*tree, pid, title, found);
    }
    return found;
}

// A title as a regular expression that matches it alone, inside a double-quoted criterion.
std::string exact_title(const std::string& title) {
    std::string out = "^";
    for (char c : title) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
            out += '\\';
        } else if (c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "$";
}

}  // namespace

std::string socket_path() {
    const char* path = std::getenv("SWAYSOCK");
    return path != nullptr ? path : "";
}

std::optional<std::string> exchange(const std::string& socket, std::uint32_t type,
                                    const std::string& payload, std::chrono::milliseconds limit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.empty() || socket.size() >= sizeof address.sun_path ||
        payload.size() > MAX_REPLY) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.size());
    Socket fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd() < 0 ||
        ::connect(fd.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char header[HEADER];
    std::memcpy(header, MAGIC, sizeof MAGIC);
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(header + sizeof MAGIC, &length, 4);
    std::memcpy(header + sizeof MAGIC + 4, &type, 4);
    if (!send_all(fd.fd(), header, HEADER, deadline) ||
        !send_all(fd.fd(), payload.data(), payload.size(), deadline) ||
        !receive_all(fd.fd(), header, HEADER, deadline) ||
        std::memcmp(header, MAGIC, sizeof MAGIC) != 0) {
        return std::nullopt;
    }
    std::uint32_t reply_length = 0;
    std::uint32_t reply_type = 0;
    std::memcpy(&reply_length, header + sizeof MAGIC, 4);
    std::memcpy(&reply_type, header + sizeof MAGIC + 4, 4);
    if (reply_type != type || reply_length > MAX_REPLY) {
        return std::nullopt;
    }
    std::string reply(reply_length, '\0');
    if (!receive_all(fd.fd(), reply.data(), reply.size(), deadline)) {
        return std::nullopt;
    }
    return reply;
}

std::optional<DesktopRect> window_rect(const std::string& socket, int pid, const std::string& title,
                                       int width, int height, std::chrono::milliseconds limit) {
    const auto found = windows(socket, pid, title, limit);
    for (const Window& window : found) {
        if (window.content_width == width && window.content_height == height) {
            return window.rect;
        }
    }
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front().rect;
}

bool pin_to_top_right(const std::string& socket, int pid, const std::string& title, int margin,
                      std::chrono::milliseconds limit) {
    const auto outputs = ask(socket, GET_OUTPUTS, "", limit);
    if (!outputs || !outputs->is_array()) {
        return false;
    }
    std::optional<DesktopRect> screen;
    for (const auto& output : *outputs) {
        const auto active = output.find("active");
        const auto rect = output.find("rect");
        if (active != output.end() && active->is_boolean() && active->get<bool>() &&
            rect != output.end() && rect->is_object()) {
            screen = DesktopRect{integer(*rect, "x"), integer(*rect, "y"), integer(*rect, "width"),
                                 integer(*rect, "height")};
            break;
        }
    }
    const std::string criteria =
        "[pid=" + std::to_string(pid) + " title=\"" + exact_title(title) + "\"] ";
    // Floating first: a tiled window's size is its tile's, not its own.
    const auto floated = ask(socket, RUN_COMMAND, criteria + "floating enable, sticky enable", limit);
    const auto found = windows(socket, pid, title, limit);
    if (!screen || !floated || found.empty()) {
        return false;
    }
    const DesktopRect& rect = found.front().rect;
    const int x = screen->left + screen->width - margin - rect.width;
    const int y = screen->top + margin;
    const auto moved =
        ask(socket, RUN_COMMAND,
            criteria + "move absolute position " + std::to_string(x) + " px " + std::to_string(y) +
                " px",
            limit);
    const auto succeeded = [](const std::optional<nlohmann::json>& reply) {
        if (!reply || !reply->is_array() || reply->empty()) return false;
        for (const auto& result : *reply) {
            const auto success = result.find("success");
            if (success == result.end() || !success->is_boolean() || !success->get<bool>()) {
                return false;
            }
        }
        return true;
    };
    return succeeded(floated) && succeeded(moved);
}

}  // namespace ondalume::sway
