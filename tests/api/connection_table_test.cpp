// Which connection makes room when every slot is taken.
#include "api/connection_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvane::api::ConnectionPhase;
using quorvane::api::ConnectionTable;

// A table of `capacity` whose closers note which connection they ended.
struct Fixture {
    explicit Fixture(std::size_t capacity) : table(capacity) {}

    std::uint64_t add(std::string name) {
        return table.add([this, name] { ended.push_back(name); });
    }

    ConnectionTable table;
    std::vector<std::string> ended;
};

TEST(ConnectionTable, OldestWaitOnTheClientMakesRoomFirst) {
    Fixture f(4);
    const auto idle = f.add("idle");
    const auto slow_body = f.add("slow body");
    const auto unread = f.add("unread reply");
    const auto long_poll = f.add("long poll");

    // They enter their phases in this order; the idle one was accepted first
    // but went back to waiting for a head last (after a reply).
    f.table.enter(slow_body, ConnectionPhase::body);
    f.table.enter(unread, ConnectionPhase::reply);
    f.table.enter(long_poll, ConnectionPhase::handling);
    f.table.enter(idle, ConnectionPhase::handling);
    f.table.enter(idle, ConnectionPhase::head);

    // Each new connection ends one, the longest waiting first.
    for (const char* name : {"new 1", "new 2", "new 3"}) {
        ASSERT_TRUE(f.table.make_room()) << name;
        f.add(name);
        EXPECT_EQ(f.table.held(), 4u) << name;
    }
    EXPECT_EQ(f.ended, (std::vector<std::string>{"slow body", "unread reply", "idle"}));

    // An ended connection holds no slot even before its task finishes, and a
    // later phase change does not bring it back.
    f.table.enter(unread, ConnectionPhase::head);
    f.table.remove(slow_body);
    EXPECT_EQ(f.table.held(), 4u);
    EXPECT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended.back(), "new 1");
}

TEST(ConnectionTable, RequestsBeingHandledAreNeverEnded) {
    Fixture f(2);
    const auto first = f.add("first");
    const auto second = f.add("second");
    f.table.enter(first, ConnectionPhase::handling);
    f.table.enter(second, ConnectionPhase::handling);
    EXPECT_FALSE(f.table.make_room());
    EXPECT_TRUE(f.ended.empty());

    // A finished request gives its slot back; one that writes its reply can be ended.
    f.table.enter(second, ConnectionPhase::reply);
    EXPECT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended, (std::vector<std::string>{"second"}));
    f.table.remove(second);
    f.table.enter(f.add("third"), ConnectionPhase::handling);
    EXPECT_FALSE(f.table.make_room());
    f.table.remove(first);
    EXPECT_TRUE(f.table.make_room());
    EXPECT_EQ(f.ended.size(), 1u);
}

}  // namespace
