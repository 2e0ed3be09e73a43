#include "storage/message_reader.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/pending_write.h"
#include "storage/store_common.h"
#include "storage/stores.h"

#include "storage/storage_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::storage::MessageReader;
using quorvane::storage::MessageStore;
using quorvane::storage::open_message_store;
using quorvane::storage::PendingWrite;
using qvtest::make_alert;
using qvtest::ok;

// Another program holds the write lock (the store's own insert fails at once
// as busy, never waiting on it) and the process's store mutex is held, as by
// a write in progress: the reader answers meanwhile, from what was committed,
// and sees the insert once made.
TEST(MessageReader, AnswersWhileTheWriteLockAndTheStoreAreHeld) {
    qvtest::TempDir dir;
    const fs::path db = dir / "delivery.sqlite3";
    auto store = open_message_store(db).value();
    ASSERT_EQ(ok(store.insert_message(make_alert("first"), std::nullopt)), 1);

    qvtest::RawDb foreign(db);
    foreign.exec("BEGIN IMMEDIATE");
    auto refused = store.insert_message(make_alert("second"), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_busy());

    MessageReader reader(db);
    {
        std::lock_guard held(quorvane::storage::store_connections_mutex());
        auto answers = std::async(std::launch::async, [&reader] {
            EXPECT_EQ(reader.count_messages(), 1);
            auto page = ok(reader.messages_page(10, 0));
            EXPECT_EQ(page.size(), 1u);
            auto one = ok(reader.get_message("first"));
            EXPECT_TRUE(one);
        });
        // Generous (a sanitizer build): a reader that took the store's mutex would never answer here.
        EXPECT_EQ(answers.wait_for(10s), std::future_status::ready) << "the reader waited for the store";
    }

    foreign.exec("ROLLBACK");
    EXPECT_EQ(ok(store.insert_message(make_alert("second"), std::nullopt)), 1);
    EXPECT_EQ(reader.count_messages(), 2);
}

// The stores count the messages as they open; a reader made from them
// answers with that count, keeps it while the program writes no message, and
// counts again after each of its writes, whichever way the rows come in.
TEST(MessageReader, CountsAheadAndStaysExactAcrossTheProgramsWrites) {
    qvtest::TempDir dir;
    const fs::path db = dir / quorvane::storage::kDatabaseFileName;
    {
        auto seeded = open_message_store(db).value();
        for (const char* id : {"a", "b", "c"}) ASSERT_EQ(ok(seeded.insert_message(make_alert(id), std::nullopt)), 1);
    }
    auto stores = quorvane::storage::open_stores(dir.path(), 30);
    ASSERT_TRUE(stores) << stores.error().display();
    MessageStore& store = stores->messages;
    MessageReader reader(store);
    EXPECT_EQ(reader.count_messages(), 3);

    // Kept, not read again: a row put in behind the program's back shows only
    // once the program writes a message itself.
    qvtest::RawDb(db).exec(
        "INSERT INTO messages (message_id, received_at, nickname) VALUES ('foreign', '2024-05-01T12:00:00Z', 'x')");
    EXPECT_EQ(reader.count_messages(), 3);

    auto apply = [&store](std::vector<PendingWrite> writes) { ASSERT_TRUE(store.apply(writes)); };
    struct Step {
        const char* label;
        std::function<void()> write;
        std::int64_t count;
    };
    const Step steps[] = {
        {"a new message", [&] { ASSERT_TRUE(store.insert_message(make_alert("d"), std::nullopt)); }, 5},
        {"a message stored already", [&] { ASSERT_TRUE(store.insert_message(make_alert("d"), std::nullopt)); }, 5},
        {"an outcome whose row was lost",
         [&] { apply({PendingWrite::about(PendingWrite::Kind::failed, make_alert("lost"), "delivery_failed")}); }, 6},
        {"a batch of messages and a claim",
         [&] {
             apply({PendingWrite::message(make_alert("e"), std::nullopt),
                    PendingWrite::about(PendingWrite::Kind::claim, make_alert("e")),
                    PendingWrite::message(make_alert("f"), std::nullopt)});
         },
         8},
        {"a claim alone", [&] { apply({PendingWrite::about(PendingWrite::Kind::claim, make_alert("g"))}); }, 8},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.write();
        EXPECT_EQ(reader.count_messages(), step.count);
        EXPECT_EQ(reader.count_messages(), store.count_messages());
    }
}

// A reader never makes the database file; the log files it makes beside an
// existing one get the database file's private mode, whatever the file-creation mask.
TEST(MessageReader, MakesNoDatabaseAndKeepsItsFilesPrivate) {
    qvtest::TempDir dir;
    const fs::path db = dir / "delivery.sqlite3";
    MessageReader missing(db);
    EXPECT_EQ(missing.count_messages(), 0);
    EXPECT_FALSE(missing.messages_page(1, 0));
    EXPECT_FALSE(fs::exists(db));

    {  // the store's connection is the last one: closing it removes the log files
        auto store = open_message_store(db).value();
        ASSERT_EQ(ok(store.insert_message(make_alert("first"), std::nullopt)), 1);
    }
    ASSERT_FALSE(fs::exists(dir / "delivery.sqlite3-wal"));
    ASSERT_FALSE(fs::exists(dir / "delivery.sqlite3-shm"));

    const mode_t mask = ::umask(0);
    MessageReader reader(db);
    const auto count = reader.count_messages();
    ::umask(mask);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(reader.get_message("none").value());
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path().filename();
    }
}

}  // namespace
