#include "storage/message_reader.h"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "storage/storage_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::storage::MessageReader;
using quorvane::storage::open_message_store;
using qvtest::make_alert;
using qvtest::ok;

// Another program holds the write lock, and the store's own insert waits for
// it through the whole busy timeout with the store's mutex held: the reader
// answers meanwhile, from what was committed, and sees the insert once made.
TEST(MessageReader, AnswersWhileTheWriteLockAndTheStoreAreHeld) {
    qvtest::TempDir dir;
    const fs::path db = dir / "delivery.sqlite3";
    auto store = open_message_store(db).value();
    ASSERT_EQ(ok(store.insert_message(make_alert("first"), std::nullopt)), 1);

    qvtest::RawDb foreign(db);
    foreign.exec("BEGIN IMMEDIATE");
    auto waiting = std::async(std::launch::async, [&store] {
        return store.insert_message(make_alert("second"), std::nullopt);
    });
    std::this_thread::sleep_for(200ms);  // the insert is in its busy wait now

    MessageReader reader(db);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.count_messages(), 1);
    auto page = ok(reader.messages_page(10, 0));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].id, "first");
    auto one = ok(reader.get_message("first"));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, page[0]);
    // Generous (a sanitizer build); a read through the store would take the
    // rest of its busy timeout, 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the store was not held all along";

    foreign.exec("ROLLBACK");
    EXPECT_EQ(ok(waiting.get()), 1);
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
