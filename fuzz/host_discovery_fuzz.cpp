// Discovery datagrams from anyone on the LAN: whatever arrives, the table keeps only nine-digit
// IDs with ports in range, at the datagram's source, and never grows past its bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "app/host/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::map<std::string, ondalume::DiscoveredPeer> table;
    static double now = 1000.0;
    now += 0.001;
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto stored =
        ondalume::apply_announcement(table, datagram, "111111111", "192.0.2.9", now);
    if (table.size() > ondalume::DISCOVERY_TABLE_MAX) std::abort();
    if (stored) {
        const auto& peer = table.at(*stored);
        if (stored->size() != 9 || stored->find_first_not_of("0123456789") != std::string::npos ||
            peer.port < 1 || peer.port > 65535 || peer.ip != "192.0.2.9" ||
            peer.name.find('\n') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
