#include "storage/message_reader.h"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "storage/store_common.h"

#include "storage/storage_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::storage::MessageReader;
using quorvane::storage::open_message_store;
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
