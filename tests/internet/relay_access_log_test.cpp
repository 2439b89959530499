// The access log against the real ondalume-relay: delivery in order after the relay was down, a
// refused event that is not retried, the 30-day limit, and a process killed between two events.

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "internet/relay_client.hpp"
#include "tests/internet/relay_fixture.hpp"

namespace ondalume {
namespace {

using nlohmann::json;
using test::Installation;
namespace fs = std::filesystem;

// The ready status text with the online marker, the form home.events is asked to wait for.
const std::string READY = std::string(RELAY_STATUS_READY) + " [online]";

// Filters the relay's access log to one device and renders each entry as event/session, keeping
// log order so comparisons also check ordering.
std::vector<std::string> events_of(const std::vector<test::RelayServerProcess::LogEntry>& log,
                                   const std::string& device) {
    std::vector<std::string> out;
    for (const auto& entry : log) {
        if (entry.device == device) {
            out.push_back(entry.event + "/" + entry.session);
        }
    }
    return out;
}

// Counts newline characters; with one item per line, this is the number of items in the queue
// file.
std::size_t file_lines(const fs::path& file) {
    const std::string text = test::read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The PKI is shared by every test; each test gets its own server folder.
class RelayAccessLog : public ::testing::Test {
protected:
    const test::RelayPki& pki = test::shared_relay_pki();
    test::TempDir server_dir;
};

TEST_F(RelayAccessLog, events_wait_for_the_relay_and_arrive_in_order) {
    test::RelayServerProcess relay(server_dir.path(), pki);
    Installation home(Installation::relay_config(relay.port(), pki.ca_file));
    RelayClient& client = home.client();
    client.start();
    ASSERT_TRUE(home.events.wait_for(READY));

    // The relay goes down after the first ready status, so the events below are recorded while
    // offline.
    relay.stop();
    ASSERT_TRUE(home.events.wait_for(RELAY_STATUS_OFFLINE));
    client.record_consent("relay-abc", true);
    // A 200-character session is refused by the relay. It still counts as pending here, but must
    // not appear in the log afterwards.
    client.record_event("file_transfer", std::string(200, 's'), {{"size", 1}});  // refused
    client.record_event("file_transfer", "relay-abc",
                        {{"direction", "to_client"}, {"phase", "finished"}, {"size", 42}});
    client.record_event("session_end", "relay-abc", {{"by", "client"}, {"reason", "owner_end"}});
    EXPECT_EQ(client.pending_events(), 4U);
    EXPECT_EQ(file_lines(home.data / EVENT_QUEUE_FILE), 4U);
    // A zero-millisecond flush returns false while items are still queued.
    EXPECT_FALSE(client.flush_events(std::chrono::milliseconds(0)));

    // Back on the same port; the registration succeeded before, so the first wait is 1.0 s.
    relay.restart();
    // The advances below must come after both threads wait on the test clock, or the time jump
    // would go unnoticed.
    ASSERT_TRUE(home.clock.await_waiters(2));
    // 990 ms is just short of the 1.0 s wait. The 40 ms real sleep gives an early reconnect time
    // to show up as a second connecting status.
    home.clock.advance(std::chrono::milliseconds(990));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(home.events.count(RELAY_STATUS_CONNECTING), 1U);
    home.clock.advance(std::chrono::milliseconds(10));
    // The remaining 10 ms completes the wait, and the client must reach ready again.
    ASSERT_TRUE(home.events.wait_for(READY, 2)) << client.status_detail();

    EXPECT_TRUE(client.flush_events(std::chrono::seconds(3)));
    EXPECT_EQ(client.pending_events(), 0U);
    EXPECT_EQ(file_lines(home.data / EVENT_QUEUE_FILE), 0U);
    const auto log = relay.access_log();
    // The three accepted events arrive in recording order, and the refused one is not sent again.
    EXPECT_EQ(events_of(log, home.identity.device_id),
              (std::vector<std::string>{"session_consented/relay-abc", "file_transfer/relay-abc",
                                        "session_end/relay-abc"}));
    // The whole log holds exactly this device's three entries, so indices 0 to 2 match the list
    // above.
    ASSERT_EQ(log.size(), 3U);
    EXPECT_EQ(log[0].detail["allowed"], true);
    EXPECT_EQ(log[1].detail["size"], 42);
    EXPECT_EQ(log[2].detail["reason"], "owner_end");
    // The recorder's "at" must be stored as an integer.
    EXPECT_EQ(log[2].detail["at"], log[2].detail["at"].get<std::int64_t>());
    // No technician is signed in on this client, and the log shows "-".
    EXPECT_EQ(log[0].technician, "-");
}

TEST_F(RelayAccessLog, events_of_an_unenrolled_computer_wait_for_its_device_token) {
    // With enrollment required, the unenrolled client stays offline. An event recorded even before
    // start is kept for later.
    test::RelayServerProcess relay(server_dir.path(), pki, {{"require_enrollment", true}});
    Installation home(Installation::relay_config(relay.port(), pki.ca_file));
    RelayClient& client = home.client();
    client.record_event("session_consented", "lan-1", {{"allowed", false}});
    client.start();
    ASSERT_TRUE(home.events.wait_for(RELAY_STATUS_OFFLINE));
    client.record_event("lan_session_started", "lan-2", {{"transport", "lan"}});
    EXPECT_EQ(client.pending_events(), 2U);

    // Setting the token does not connect by itself. The one-second advance lets the waiting retry
    // run.
    client.set_enrollment_token(relay.make_enrollment_code());
    ASSERT_TRUE(home.clock.await_waiters(2));
    home.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(home.events.wait_for(READY));
    EXPECT_TRUE(client.flush_events());
    EXPECT_EQ(events_of(relay.access_log(), home.identity.device_id),
              (std::vector<std::string>{"session_consented/lan-1", "lan_session_started/lan-2"}));
}

TEST_F(RelayAccessLog, an_event_that_turns_thirty_days_old_while_queued_is_given_up) {
    test::RelayServerProcess relay(server_dir.path(), pki);
    Installation home(Installation::relay_config(relay.port(), pki.ca_file));
    // Event ages are measured from the test clock's system time, the same time the client uses to
    // judge them.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(home.clock.system_now().time_since_epoch())
            .count();
    std::string file;
    // Ids come from the first letter: "fresh" gets all f, the other two all a. The shared id is
    // harmless because too_old is never loaded.
    for (const auto& [event, age] : std::vector<std::pair<std::string, std::int64_t>>{
             {"too_old", EVENT_MAX_AGE + 86400}, {"almost", EVENT_MAX_AGE - 5}, {"fresh", 60}}) {
        file += json({{"id", std::string(16, event[0] == 'f' ? 'f' : 'a')},
                      {"ts", now - age},
                      {"event", event},
                      {"session", "s"},
                      {"detail", json::object()}})
                    .dump() +
                "\n";
    }
    // Written before the first home.client() call, so the pending count just below is taken from
    // these lines.
    test::write_file(home.data / EVENT_QUEUE_FILE, file);
    RelayClient& client = home.client();
    EXPECT_EQ(client.pending_events(), 2U) << "the 31-day-old one is not loaded";
    home.clock.advance(std::chrono::seconds(10));  // "almost" passes 30 days before delivery
    client.start();
    ASSERT_TRUE(home.events.wait_for(READY));
    EXPECT_TRUE(client.flush_events());
    // After the ten-second advance, only "fresh" is still inside the limit when delivery happens.
    EXPECT_EQ(events_of(relay.access_log(), home.identity.device_id),
              std::vector<std::string>{"fresh/s"});
}

TEST_F(RelayAccessLog, a_process_killed_between_two_events_loses_neither) {
    test::RelayServerProcess relay(server_dir.path(), pki);
    test::TempDir data;
    const fs::path shipped = data.path() / "shipped.json";
    test::write_file(shipped, Installation::relay_config(relay.port(), pki.ca_file).dump());
    relay.stop();  // the relay is down while the first run records

    {
        // The child is the event recorder program over the same data folder. "started 0" means its
        // queue file was empty.
        test::ChildProgram first({EVENT_RECORDER_BINARY, data.path().string(), shipped.string()});
        EXPECT_EQ(first.read_line(), "started 0");
        first.write_line("record session_consented relay-1");
        EXPECT_EQ(first.read_line(), "recorded 1");
        // SIGKILL gives the child no chance to clean up, and the status is 128 plus the signal.
        // The file line checked next must already have been written when "recorded 1" was printed.
        EXPECT_EQ(first.kill_and_wait(SIGKILL), 128 + SIGKILL);
    }
    EXPECT_EQ(file_lines(data.path() / EVENT_QUEUE_FILE), 1U);

    relay.restart();
    test::ChildProgram second({EVENT_RECORDER_BINARY, data.path().string(), shipped.string()});
    // The second run loads the one event left by the killed run.
    EXPECT_EQ(second.read_line(), "started 1");
    second.write_line("record session_end relay-1");
    EXPECT_EQ(second.read_line(), "recorded 2");
    second.write_line("flush 15000");
    // "flushed 1 0" means the queue emptied within 15 s and nothing is pending.
    EXPECT_EQ(second.read_line(), "flushed 1 0");
    // quit stops the client before the log is read.
    second.write_line("quit");

    const auto log = relay.access_log();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].event, "session_consented");
    EXPECT_EQ(log[0].detail["n"], 1);
    EXPECT_EQ(log[1].event, "session_end");
    EXPECT_EQ(log[1].detail["n"], 1) << "the second run counts its own events";
}

}  // namespace
}  // namespace ondalume
