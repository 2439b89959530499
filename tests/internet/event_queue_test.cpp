// The access-log queue file: what is loaded, what is skipped, and the file always holding the
// whole queue.

#include <gtest/gtest.h>

#include "internet/event_queue.hpp"
#include "internet/relay_client.hpp"
#include "security/atomic_file.hpp"
#include "tests/internet/relay_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A fixed time in seconds, so the cutoff and the item timestamps compare the same way on every
// run.
constexpr std::int64_t NOW = 1'700'000'000;

TEST(EventQueueFile, loads_good_lines_and_skips_the_rest) {
    const std::int64_t cutoff = NOW - EVENT_MAX_AGE;
    // Line by line, a1 is kept. The non-JSON line is skipped, and a2 is skipped because its ts is
    // not a number. The line without id or session is kept with its fraction cut. a3 is kept
    // because its ts is a padded numeric string, even though it has no detail. a4 is skipped for
    // its empty event. a5 is older than the cutoff and skipped. The array line is skipped. a6 is
    // kept although it has no trailing newline and its detail is an array.
    const std::string text =
        R"({"id":"00000000000000a1","ts":1700000000,"event":"session_end","session":"s1","detail":{"by":"drop"}})"
        "\n"
        "isto não é json\n"
        R"({"id":"00000000000000a2","ts":"ontem","event":"x","session":"s2","detail":{}})"
        "\n"
        R"({"ts":1699999999.7,"event":"file_transfer","detail":{"size":3}})"
        "\n"
        R"({"id":"00000000000000a3","ts":" 1699990000 ","event":"session_consented","session":"s3"})"
        "\n"
        R"({"id":"00000000000000a4","ts":1700000000,"event":"","session":"s4"})"
        "\n"
        R"({"id":"00000000000000a5","ts":1697000000,"event":"old","session":"s5"})"
        "\n"
        "[1,2,3]\n"
        R"({"id":"00000000000000a6","ts":1700000001,"event":"last","session":"s6","detail":[1]})";
    // Kept items come back in file order, which the indices below rely on.
    const auto items = parse_event_queue(text, cutoff);
    // Each remaining expectation also checks that skipped lines did not shift the order.
    ASSERT_EQ(items.size(), 4U);
    EXPECT_EQ(items[0].id, "00000000000000a1");
    EXPECT_EQ(items[0].detail, json({{"by", "drop"}}));
    EXPECT_EQ(items[1].ts, 1699999999) << "a fraction is cut off";
    EXPECT_EQ(items[1].session, "") << "a missing session reads as empty text";
    EXPECT_EQ(items[1].id.size(), 16U) << "an item without id gets one";
    EXPECT_EQ(items[2].ts, 1699990000);
    EXPECT_EQ(items[2].detail, json::object());
    EXPECT_EQ(items[3].event, "last");
    EXPECT_EQ(items[3].detail, json::object());
}

TEST(EventQueueFile, thirty_days_is_the_limit_at_loading) {
    // The lambda is called at once and builds one line whose ts equals the cutoff exactly.
    const std::string line = [](std::int64_t ts) {
        return json({{"id", "0123456789abcdef"}, {"ts", ts}, {"event", "e"}, {"session", "s"}})
                   .dump() +
               "\n";
    }(NOW - EVENT_MAX_AGE);
    // The limit is inclusive: ts equal to the cutoff loads, and a cutoff one second later drops
    // it.
    EXPECT_EQ(parse_event_queue(line, NOW - EVENT_MAX_AGE).size(), 1U);
    EXPECT_EQ(parse_event_queue(line, NOW - EVENT_MAX_AGE + 1).size(), 0U);
}

TEST(EventQueueFile, mirrors_every_change_and_survives_a_new_queue) {
    test::TempDir dir;
    EventItem second;
    {
        // Constructing a queue does not create the file. The first push writes it.
        EventQueue queue(dir.path(), NOW);
        EXPECT_FALSE(fs::exists(dir / EVENT_QUEUE_FILE));
        queue.push(make_event_item("session_consented", "relay-1", {{"allowed", true}}, NOW));
        second = make_event_item("file_transfer", "relay-1",
                                 {{"direction", "to_client"}, {"at", 5}, {"nome", "relatório"}},
                                 NOW + 1);
        queue.push(second);
        const std::string text = test::read_file(dir / EVENT_QUEUE_FILE);
        // One newline per item, so two pushes give two lines.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
        EXPECT_NE(text.find("\"nome\":\"relatório\""), std::string::npos)
            << "compact, characters outside ASCII as themselves: " << text;
        // Each write must leave no temporary file beside the queue file.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_FALSE(is_temporary_name(entry.path())) << entry.path() << " left behind";
        }

        const auto head = queue.head();
        ASSERT_TRUE(head);
        // remove_head removes only when the id matches the current head, and second was pushed
        // after the first item.
        EXPECT_FALSE(queue.remove_head(second.id)) << "only the head leaves";
        EXPECT_TRUE(queue.remove_head(head->id));
    }
    // A new queue over the same folder reads back only what the file holds, so this checks that
    // the removal was written out too.
    EventQueue reloaded(dir.path(), NOW + 2);
    const auto items = reloaded.items();
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].id, second.id);
    EXPECT_EQ(items[0].ts, NOW + 1);
    EXPECT_EQ(items[0].detail["at"], 5) << "a recorder's own `at` is kept";
    EXPECT_EQ(items[0].detail["direction"], "to_client");
}

TEST(EventQueueItem, gets_a_fresh_id_and_the_recording_time) {
    const json detail = {{"allowed", false}};
    // make_event_item works on a copy of detail, adds "at" with the recording time, and gives a
    // fresh 16-character lowercase hex id.
    const EventItem item = make_event_item("session_consented", "s", detail, NOW);
    EXPECT_EQ(detail, json({{"allowed", false}})) << "the caller's object is not changed";
    EXPECT_EQ(item.detail, json({{"allowed", false}, {"at", NOW}}));
    EXPECT_EQ(item.ts, NOW);
    EXPECT_EQ(item.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(item.id.size(), 16U);
    // Same event time, different id: ids do not come from the timestamp.
    EXPECT_NE(make_event_item("e", "s", json(), NOW).id, item.id);
    // A detail that is not an object is replaced by an object holding only "at".
    EXPECT_EQ(make_event_item("e", "s", json("texto"), NOW).detail, json({{"at", NOW}}));
}

TEST(RelayClientQueue, disabled_relay_records_nothing) {
    // With the relay disabled, record calls keep nothing in memory or on disk. start reports the
    // not-configured status exactly once.
    test::Installation install(json{{"enabled", false}, {"host", "relay.example"}});
    RelayClient& client = install.client();
    client.record_event("session_end", "s", {{"by", "client"}});
    client.record_consent("s", true);
    EXPECT_EQ(client.pending_events(), 0U);
    EXPECT_FALSE(fs::exists(install.data / EVENT_QUEUE_FILE));
    client.start();
    EXPECT_EQ(install.events.statuses(), std::vector<std::string>{RELAY_STATUS_NOT_CONFIGURED});
    EXPECT_EQ(client.status_detail(), RELAY_DETAIL_NOT_CONFIGURED);
    EXPECT_FALSE(client.is_ready());
}

}  // namespace
}  // namespace ondalume
