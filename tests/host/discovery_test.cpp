#include "app/host/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/free_port.hpp"

namespace ondalume {
namespace {

using test::free_port;

void send_datagram(std::uint16_t port, const std::string& payload) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
             sizeof target);
    ::close(fd);
}

// Polls up to 200 times with a 10 ms sleep between tries, about two seconds in all, and returns
// true at the first success or false once the tries run out.
template <typename Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 200; ++i) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Discovery, announcement_has_fixed_member_order_spacing_and_ascii_escapes) {
    EXPECT_EQ(build_announcement("123456789", "10.0.0.5", 45888, "joão-pc"),
              "{\"service\": \"ONDALUME_LAN_V1\", \"id\": \"123456789\", \"ip\": \"10.0.0.5\", "
              "\"port\": 45888, \"name\": \"jo\\u00e3o-pc\"}");
}

TEST(Discovery, applies_or_skips_datagrams) {
    struct Case {
        const char* datagram;
        bool stored;
        const char* ip;
        int port;
        const char* name;
    };
    const Case cases[] = {
        // The datagram's source is where the computer is; an announced third address is not.
        {R"({"service":"ONDALUME_LAN_V1","id":"222333444","ip":"10.1.1.1","port":45888,"name":"pc"})",
         true, "192.0.2.9", 45888, "pc"},
        {R"({"service":"ONDALUME_LAN_V1","id":"222333444","port":"5000"})", true, "192.0.2.9", 5000,
         "192.0.2.9"},
        {R"({"service":"ONDALUME_LAN_V1","id":222333444,"ip":"","name":""})", true, "192.0.2.9",
         45888, "192.0.2.9"},
        {R"({"service":"ONDALUME_LAN_V1","id":"222333444","port":"45x"})", false, "", 0, ""},
        {R"({"service":"OTHER","id":"222333444"})", false, "", 0, ""},
        {R"({"service":"ONDALUME_LAN_V1","id":"111111111"})", false, "", 0, ""},  // own ID
        {R"({"service":"ONDALUME_LAN_V1","id":""})", false, "", 0, ""},
        {R"({"service":"ONDALUME_LAN_V1","id":"22233344"})", false, "", 0, ""},      // 8 digits
        {R"({"service":"ONDALUME_LAN_V1","id":"2223334445"})", false, "", 0, ""},    // 10 digits
        {R"({"service":"ONDALUME_LAN_V1","id":"22233344x"})", false, "", 0, ""},     // a letter
        {R"({"service":"ONDALUME_LAN_V1","id":"222333444","port":0})", false, "", 0, ""},
        {R"({"service":"ONDALUME_LAN_V1","id":"222333444","port":70000})", false, "", 0, ""},
        // A name is one bounded line of plain text.
        {"{\"service\":\"ONDALUME_LAN_V1\",\"id\":\"222333444\",\"name\":\"pc\\nde\\u202eAna\"}",
         true, "192.0.2.9", 45888, "pc de Ana"},
        {R"(["ONDALUME_LAN_V1"])", false, "", 0, ""},
        {"\xff\xfe garbage", false, "", 0, ""},
        // A loopback or unspecified address names the listener itself: the source is used.
        {R"({"service":"ONDALUME_LAN_V1","id":"222333444","ip":"127.0.0.1","name":"pc"})", true,
         "192.0.2.9", 45888, "pc"},
        {R"({"service":"ONDALUME_LAN_V1","id":"222333444","ip":"127.0.1.1"})", true, "192.0.2.9",
         45888, "192.0.2.9"},
        {R"({"service":"ONDALUME_LAN_V1","id":"222333444","ip":"0.0.0.0"})", true, "192.0.2.9",
         45888, "192.0.2.9"},
    };
    for (const auto& c : cases) {
        std::map<std::string, DiscoveredPeer> table;
        // The returned optional has a value exactly when the datagram was stored; the cases then
        // look the peer up in the table by its ID.
        auto stored = apply_announcement(table, c.datagram, "111111111", "192.0.2.9", 100.0);
        ASSERT_EQ(stored.has_value(), c.stored) << c.datagram;
        if (c.stored) {
            const auto& peer = table.at("222333444");
            EXPECT_EQ(peer.ip, c.ip) << c.datagram;
            EXPECT_EQ(peer.port, c.port) << c.datagram;
            EXPECT_EQ(peer.name, c.name) << c.datagram;
            // seen is the time passed to the call, not a time carried in the datagram.
            EXPECT_EQ(peer.seen, 100.0);
        } else {
            // A refused datagram must leave no partial entry behind.
            EXPECT_TRUE(table.empty()) << c.datagram;
        }
    }
}

// Sends 40000 distinct IDs spaced 7919 apart, each with a time 0.0001 later than the last. The
// final ID is 100000000 + 39999 × 7919 = 416752081, still nine digits. The bound is checked after
// every single call, not only at the end.
TEST(Discovery, a_flood_of_invented_ids_cannot_grow_the_table_past_its_bound) {
    std::map<std::string, DiscoveredPeer> table;
    for (int i = 0; i < 40000; ++i) {
        const std::string id = std::to_string(100000000 + i * 7919);
        apply_announcement(table, build_announcement(id, "10.0.0.1", 45888, "x"), "111111111",
                           "192.0.2.9", 100.0 + i * 0.0001);
        ASSERT_LE(table.size(), DISCOVERY_TABLE_MAX);
    }
    // The newest are kept; once their time is past, one more announcement clears them.
    EXPECT_TRUE(table.count(std::to_string(100000000 + 39999 * 7919)));
    // The flood's times run from 100 to about 104, so at 200 every one of those entries is past. A
    // resulting size of 1 shows they were all dropped and only 222333444 was added.
    apply_announcement(table, build_announcement("222333444", "", 45888, "pc"), "111111111",
                       "192.0.2.9", 200.0);
    EXPECT_EQ(table.size(), 1u);
}

TEST(Discovery, peer_expires_seven_seconds_after_its_last_announcement) {
    std::atomic<double> now{1000.0};
    DiscoveryOptions options;
    options.listen_port = free_port(SOCK_DGRAM);
    options.bind_address = "127.0.0.1";
    // The service reads time only from this atomic, so moving it across the seven-second limit
    // tests expiry without sleeping. The announcement is handled while the clock reads 1000.
    options.wall_clock = [&] { return now.load(); };
    DiscoveryService service("111111111", options);
    service.start();
    ASSERT_TRUE(service.listening());

    // The garbage is sent first on the same port, so finding the later announcement proves a bad
    // datagram does not stop the listener.
    send_datagram(options.listen_port, "garbage first: the listener must keep running");
    send_datagram(options.listen_port, build_announcement("222333444", "10.9.8.7", 45888, "pc"));
    ASSERT_TRUE(eventually([&] { return service.find_peer("222333444").has_value(); }));

    // 1006.9 is 6.9 s after the announcement, still inside the limit; 1007.1 is past it.
    now = 1006.9;
    auto peer = service.find_peer("222333444");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->ip, "127.0.0.1");  // where the datagram came from
    now = 1007.1;
    EXPECT_FALSE(service.find_peer("222333444"));
    // An ID never announced is also empty, not an error.
    EXPECT_FALSE(service.find_peer("999999999"));
    service.stop();
}

TEST(Discovery, announcer_sends_to_the_listener_and_stop_is_prompt) {
    DiscoveryOptions listen_options;
    listen_options.listen_port = free_port(SOCK_DGRAM);
    listen_options.bind_address = "127.0.0.1";
    DiscoveryService listener("111111111", listen_options);
    listener.start();

    DiscoveryOptions announce_options;
    announce_options.announce = true;
    announce_options.listen_port = free_port(SOCK_DGRAM);
    announce_options.bind_address = "127.0.0.1";
    // Pointing broadcast_address and broadcast_port at the listener's loopback port lets the
    // announcements arrive without real broadcast.
    announce_options.broadcast_address = "127.0.0.1";
    announce_options.broadcast_port = listen_options.listen_port;
    announce_options.local_ip = "10.0.0.42";
    announce_options.session_port = 45999;
    announce_options.display_name = [] { return std::string("caixa-loja"); };
    DiscoveryService announcer("555666777", announce_options);
    announcer.start();

    ASSERT_TRUE(eventually([&] { return listener.find_peer("555666777").has_value(); }));
    auto peer = listener.find_peer("555666777");
    // The port comes from session_port and the name from the display_name callback, while the ip
    // is the datagram's source, not local_ip.
    EXPECT_EQ(peer->ip, "127.0.0.1");  // the source, not the announced 10.0.0.42
    EXPECT_EQ(peer->port, 45999);
    EXPECT_EQ(peer->name, "caixa-loja");

    auto started = std::chrono::steady_clock::now();
    announcer.stop();
    listener.stop();
    // Both stops together must finish in under 1.3 s, so neither may sit out a long send interval
    // or receive wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1300));
}

TEST(Discovery, a_taken_port_leaves_the_listener_off_without_failing) {
    std::uint16_t port = free_port(SOCK_DGRAM);
    // Bound without SO_REUSEADDR, so the service's own bind on this port has to fail.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);  // bound without address reuse
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    DiscoveryOptions options;
    options.listen_port = port;
    options.bind_address = "127.0.0.1";
    DiscoveryService service("111111111", options);
    // start must return normally; the failure only shows as listening() being false and lookups
    // finding nothing.
    service.start();
    EXPECT_FALSE(service.listening());
    EXPECT_FALSE(service.find_peer("222333444"));
    service.stop();
    ::close(holder);
}

// A search waits for its own ID only: a flood of other IDs leaves it waiting, the announcement
// it waits for ends it with that computer's address long before its deadline.
TEST(Discovery, a_waiting_search_is_woken_by_its_own_id_only) {
    DiscoveryOptions options;
    options.listen_port = free_port(SOCK_DGRAM);
    options.bind_address = "127.0.0.1";
    DiscoveryService service("111111111", options);
    service.start();
    ASSERT_TRUE(service.listening());

    // The ten-minute deadline means only the announcement can end the wait within the 20 s allowed
    // below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    auto search = std::async(std::launch::async,
                             [&] { return service.wait_for_peer("222333444", deadline); });
    // Waiting until the search is registered ensures the flood arrives while it waits, not before
    // it starts.
    ASSERT_TRUE(eventually([&] { return service.waiting() == 1; }));

    for (int i = 0; i < 100; ++i) {
        send_datagram(options.listen_port,
                      build_announcement(std::to_string(300000000 + i), "10.0.0.1", 45888, "x"));
    }
    // The last of the flood is in the table: every one of them was handled, none ended the wait.
    ASSERT_TRUE(eventually([&] { return service.find_peer("300000099").has_value(); }));
    EXPECT_EQ(service.waiting(), 1U);
    // A zero wait_for only checks the future without blocking; timeout means the search is still
    // pending.
    EXPECT_EQ(search.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    send_datagram(options.listen_port, build_announcement("222333444", "10.0.0.2", 45990, "caixa"));
    ASSERT_EQ(search.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "woken by the announcement, not by the ten-minute deadline";
    const auto found = search.get();
    ASSERT_TRUE(found);
    // As with find_peer, the result carries the source address, not the announced 10.0.0.2.
    EXPECT_EQ(found->ip, "127.0.0.1");
    EXPECT_EQ(found->port, 45990);
    EXPECT_EQ(found->name, "caixa");
    EXPECT_EQ(service.waiting(), 0U);
    service.stop();
}

// A search ends at once, empty, when its cancel signal fires or the service stops; a computer
// heard already is answered without waiting; with no listener there is nothing to wait for.
TEST(Discovery, a_waiting_search_ends_on_cancel_and_on_stop) {
    DiscoveryOptions options;
    options.listen_port = free_port(SOCK_DGRAM);
    options.bind_address = "127.0.0.1";
    DiscoveryService service("111111111", options);
    service.start();
    const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(10);

    CancelSignal cancel;
    auto cancelled = std::async(std::launch::async,
                                [&] { return service.wait_for_peer("222333444", far, &cancel); });
    ASSERT_TRUE(eventually([&] { return service.waiting() == 1; }));
    cancel.cancel();
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(cancelled.get());
    // A signal that has already fired makes a fresh call return empty right away instead of
    // waiting ten minutes.
    EXPECT_FALSE(service.wait_for_peer("222333444", far, &cancel)) << "fired before the call";

    send_datagram(options.listen_port, build_announcement("555666777", "10.0.0.3", 45888, "pc"));
    ASSERT_TRUE(eventually([&] { return service.find_peer("555666777").has_value(); }));
    // A peer already in the table is returned at once, even with a far deadline and no cancel
    // signal.
    EXPECT_TRUE(service.wait_for_peer("555666777", far)) << "heard already";

    auto stopped =
        std::async(std::launch::async, [&] { return service.wait_for_peer("222333444", far); });
    ASSERT_TRUE(eventually([&] { return service.waiting() == 1; }));
    // stop must wake the pending search and make it return empty.
    service.stop();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    // After stop there is no listener, so the call returns empty without blocking.
    EXPECT_FALSE(service.wait_for_peer("222333444", far)) << "no listener: no wait";
}

}  // namespace
}  // namespace ondalume
