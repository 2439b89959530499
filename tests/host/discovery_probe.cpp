// Runs one discovery service on the real ports of this network namespace.
//   discovery_probe announce <id> <name> <seconds>
//   discovery_probe find <own-id> <wanted-id> <seconds>   (prints "found <ip> <port> <name>")
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/host/discovery.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: discovery_probe announce|find <id> <name|wanted> <seconds>\n");
        return 2;
    }
    std::string mode = argv[1];
    ondalume::DiscoveryOptions options;
    options.announce = mode == "announce";
    options.local_ip = std::getenv("PROBE_IP") ? std::getenv("PROBE_IP") : "127.0.0.1";
    std::string name = argv[3];
    options.display_name = [name] { return name; };
    ondalume::DiscoveryService service(argv[2], options);
    service.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    while (std::chrono::steady_clock::now() < deadline) {
        if (mode == "find") {
            if (auto peer = service.find_peer(argv[3])) {
                std::printf("found %s %d %s\n", peer->ip.c_str(), peer->port, peer->name.c_str());
                service.stop();
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    service.stop();
    return mode == "find" ? 1 : 0;
}
