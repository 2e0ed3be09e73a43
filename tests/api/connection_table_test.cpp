// Which connection makes room when every place is taken.
#include "api/connection_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quorvane::api::ConnectionPhase;
using quorvane::api::ConnectionTable;

// A table of `capacity` on a clock the test moves, whose enders note which
// connection they ended.
struct Fixture {
    explicit Fixture(std::size_t capacity) : table(capacity, 1s, [this] { return now; }) {}

    std::uint64_t add(std::string name) {
        return table.add([this, name] { ended.push_back(name); });
    }
    // A connection that has read all its client sent and waits for more.
    std::uint64_t add_waiting(std::string name, ConnectionPhase phase) {
        const auto id = add(std::move(name));
        table.enter(id, phase);
        table.wait_on_client(id);
        return id;
    }

    ConnectionTable::Clock::time_point now{};
    ConnectionTable table;
    std::vector<std::string> ended;
};

TEST(ConnectionTable, LongestWaitOnTheClientMakesRoomOnceItLastedASecond) {
    Fixture f(4);
    const auto idle = f.add("idle");
    f.add_waiting("slow body", ConnectionPhase::body);
    f.now += 100ms;
    const auto unread = f.add("unread reply");
    f.table.enter(unread, ConnectionPhase::reply);
    f.now += 100ms;
    f.add_waiting("partial head", ConnectionPhase::head);
    // Accepted first, but back to waiting for a head (after a reply) last;
    // more bytes of a head do not make its wait start again.
    f.now += 100ms;
    f.table.enter(idle, ConnectionPhase::handling);
    f.table.enter(idle, ConnectionPhase::head);
    f.table.wait_on_client(idle);
    f.now += 100ms;
    f.table.wait_on_client(idle);

    // Nobody has waited a second yet: the new connection waits its turn.
    f.now += 500ms;
    EXPECT_FALSE(f.table.make_room());
    EXPECT_TRUE(f.ended.empty());

    // Each new connection ends one, the longest waiting first, as its wait
    // reaches a second.
    f.now += 100ms;
    for (const char* name : {"new 1", "new 2", "new 3"}) {
        ASSERT_TRUE(f.table.make_room()) << name;
        f.add(name);
        EXPECT_EQ(f.table.held(), 4u) << name;
        f.now += 100ms;
    }
    EXPECT_EQ(f.ended, (std::vector<std::string>{"slow body", "unread reply", "partial head"}));

    // An ended connection holds no place even before its task finishes, and a
    // later phase change does not bring it back.
    f.table.enter(unread, ConnectionPhase::head);
    EXPECT_EQ(f.table.held(), 4u);
    EXPECT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended.back(), "idle");
}

TEST(ConnectionTable, ConnectionsWhoseRequestIsUnreadOrHandledAreNeverEnded) {
    Fixture f(3);
    const auto accepted = f.add("accepted, request not read yet");
    const auto handled = f.add("handled");
    f.table.enter(handled, ConnectionPhase::handling);
    const auto body = f.add("body arriving");
    f.table.enter(body, ConnectionPhase::body);
    f.now += 1h;
    EXPECT_FALSE(f.table.make_room());
    EXPECT_TRUE(f.ended.empty());

    // Once one waits on its client for a second, it makes room.
    f.table.wait_on_client(accepted);
    f.now += 1s;
    EXPECT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended, (std::vector<std::string>{"accepted, request not read yet"}));
    f.table.remove(accepted);
    f.table.remove(handled);
    EXPECT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended.size(), 1u);
}

TEST(ConnectionTable, LongPollThatWaitedLongestAnswersWhenNobodyWaitsOnItsClient) {
    Fixture f(4);
    const auto poll_1 = f.add("poll 1");
    const auto poll_2 = f.add("poll 2");
    f.table.enter(poll_2, ConnectionPhase::long_poll);
    f.now += 10ms;
    f.table.enter(poll_1, ConnectionPhase::long_poll);
    f.table.enter(f.add("handled"), ConnectionPhase::handling);
    const auto idle = f.add_waiting("idle", ConnectionPhase::head);

    // Newcomers that have only begun to wait leave the polls alone: places may
    // still come free on their own.
    EXPECT_FALSE(f.table.make_room());
    EXPECT_TRUE(f.ended.empty());

    // A wait on a client that is still short does not count; once the
    // newcomers have waited a while, the longest poll answers.
    f.now += ConnectionTable::kTurnoverWindow;
    ASSERT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended, (std::vector<std::string>{"poll 2"}));
    f.add("new 1");

    // A wait on a client that lasted a second goes before any poll.
    f.now += 600ms;
    ASSERT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended.back(), "idle");
    f.table.remove(idle);
    f.add("new 2");
    ASSERT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended.back(), "poll 1");
    f.add("new 3");
    EXPECT_FALSE(f.table.make_room());
}

TEST(ConnectionTable, KeptConnectionsHandTheirPlacesOnWhileNewcomersWaitAndPollsStay) {
    constexpr auto kWindow = ConnectionTable::kTurnoverWindow;
    Fixture f(4);
    f.table.enter(f.add("poll"), ConnectionPhase::long_poll);
    std::vector<std::uint64_t> kept;
    for (const char* name : {"kept 1", "kept 2", "kept 3"}) {
        kept.push_back(f.add(name));
        f.table.enter(kept.back(), ConnectionPhase::handling);
    }
    EXPECT_FALSE(f.table.hand_on(kept[0])) << "nobody waits";

    // Two newcomers find every place taken: two replies close their
    // connections, and asking again before those places are back hands on no more.
    EXPECT_FALSE(f.table.make_room());
    f.table.newcomers_queued(2);
    EXPECT_TRUE(f.table.hand_on(kept[0]));
    EXPECT_TRUE(f.table.hand_on(kept[1]));
    EXPECT_FALSE(f.table.hand_on(kept[2]));
    EXPECT_FALSE(f.table.make_room());
    f.table.newcomers_queued(2);
    EXPECT_FALSE(f.table.hand_on(kept[2]));

    // The poll keeps its place while places come free on their own...
    f.now += kWindow - 100ms;
    f.table.remove(kept[0]);
    EXPECT_TRUE(f.table.make_room());
    f.table.enter(f.add("newcomer"), ConnectionPhase::handling);
    f.now += kWindow - 100ms;
    EXPECT_FALSE(f.table.make_room());
    EXPECT_TRUE(f.ended.empty());
    // ...and answers early once none has for the window.
    f.now += 100ms;
    EXPECT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended, (std::vector<std::string>{"poll"}));

    // Nobody left in the listen queue: connections are kept alive again.
    f.table.newcomers_queued(3);
    f.table.listen_queue_empty();
    EXPECT_FALSE(f.table.hand_on(kept[2]));
}

}  // namespace
