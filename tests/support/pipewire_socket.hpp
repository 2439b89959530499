#pragma once
// A connection to a PipeWire daemon's socket, as a descriptor: what the ScreenCast portal's
// OpenPipeWireRemote hands a program, made here from the daemon's socket in a runtime folder.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace ondalume::test {

inline int connect_pipewire_socket(const std::string& runtime_folder) {
    const std::string path = runtime_folder + "/pipewire-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("PipeWire socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot connect to PipeWire at " + path);
    }
    return fd;
}

}  // namespace ondalume::test
