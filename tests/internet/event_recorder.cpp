// A stand-in for the application in the access-log tests: one relay client over a data folder,
// driven line by line on standard input, so a test can kill the whole process between two
// events and start it again.
//
//   relay_event_recorder DATA_DIR SHIPPED_CONFIG
//   record EVENT SESSION   -> "recorded N"   (N events waiting)
//   flush MILLISECONDS     -> "flushed 1 0" / "flushed 0 N"
//   quit                   -> stops the client and exits 0

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "internet/relay_client.hpp"
#include "security/identity.hpp"
#include "security/secret_store.hpp"

namespace {

class QuietEvents : public ondalume::RelayEvents {
public:
    void internet_status(const std::string& text, bool online) override {
        std::cerr << "relay_event_recorder: " << text << (online ? " (online)" : "") << "\n";
    }
    void notify(const std::string&, const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    using namespace ondalume;
    if (argc != 3) {
        std::cerr << "usage: relay_event_recorder DATA_DIR SHIPPED_CONFIG\n";
        return 2;
    }
    const std::filesystem::path data = argv[1];
    DeviceIdentity identity =
        load_or_create_identity(data, make_key_file_store(data / "keys" / "data.key"));
    QuietEvents events;
    RelayClientOptions options;
    options.queue_dir = data;
    options.writable_config = data / "relay_config.json";
    RelayClient client(identity.device_id, identity, {}, events, argv[2], "2.2.0", "client",
                       options);
    client.start();
    std::cout << "started " << client.pending_events() << std::endl;

    std::string line;
    int number = 0;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "record") {
            std::string event;
            std::string session;
            words >> event >> session;
            client.record_event(event, session, {{"n", ++number}});
            std::cout << "recorded " << client.pending_events() << std::endl;
        } else if (command == "flush") {
            long milliseconds = 0;
            words >> milliseconds;
            const bool empty = client.flush_events(std::chrono::milliseconds(milliseconds));
            std::cout << "flushed " << (empty ? 1 : 0) << " " << client.pending_events()
                      << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    client.stop();
    return 0;
}
