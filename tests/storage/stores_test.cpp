/*
 * Tests open_stores, which opens the deduplication and message stores on one delivery.sqlite3
 * inside a data directory. At opening it also purges deduplication rows older than a given number
 * of days and logs the result. A failure comes back as a StoreOpenError whose which names the
 * store and whose display() gives the message. A settable clock places rows in time, a raw
 * connection and file permissions set up broken or foreign databases, and a forked child opens the
 * stores under another user when the tests run as root.
 */
#include "storage/stores.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "storage/deduplication.h"
#include "storage/messages.h"
#include "storage/storage_fixture.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using quorvane::storage::open_dedup_store;
using quorvane::storage::open_message_store;
using quorvane::storage::open_stores;
using quorvane::storage::StoreOpenError;

// Rows are marked 31 and 29 days before now, and the store is closed before open_stores runs with
// a 30-day limit. Only "old" is purged, so claiming it succeeds again (true) while "young" is
// still recorded (false). The start-up line and the purge line with count 1 each appear once.
TEST(OpenStores, OpensBothStoresAndPurgesWithItsLogLines) {
    qvtest::TempDir dir;
    qvtest::FakeClock clock(qvtest::may_day_noon());
    {
        auto dedup = open_dedup_store(dir / "data", clock.clock());
        ASSERT_TRUE(dedup);
        clock.set(qvtest::may_day_noon() - 31 * 24h);
        ASSERT_TRUE(dedup->mark_delivered("old", std::nullopt));
        clock.set(qvtest::may_day_noon() - 29 * 24h);
        ASSERT_TRUE(dedup->mark_delivered("young", std::nullopt));
        clock.set(qvtest::may_day_noon());
    }

    qvtest::LogCapture log(quorvane::log::Level::info);
    auto stores = open_stores(dir / "data", 30, clock.clock());
    ASSERT_TRUE(stores) << stores.error().display();
    EXPECT_EQ(stores->dedup.path(), dir / "data" / "delivery.sqlite3");
    EXPECT_EQ(stores->messages.path(), dir / "data" / "delivery.sqlite3");
    EXPECT_EQ(qvtest::ok(stores->dedup.claim_alert("old")), true);
    EXPECT_EQ(qvtest::ok(stores->dedup.claim_alert("young")), false);

    const auto lines = log.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO [Program] Inicjalizacja bazy danych i magazynu stanu..."), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Usunięto 1 starych wpisów deduplikacji."), 1);
}

// On a new empty database the purge removes nothing, and no purge line is logged at all.
TEST(OpenStores, NothingToPurgeWritesNoPurgeLine) {
    qvtest::TempDir dir;
    qvtest::LogCapture log(quorvane::log::Level::info);
    auto stores = open_stores(dir / "data", 30);
    ASSERT_TRUE(stores) << stores.error().display();
    EXPECT_TRUE(log.matching("Usunięto").empty());
}

// The data directory would sit under a regular file. The dedup store, opened first, reports the
// failure, and display() shows the full database path with SQLite's own message rather than a
// filesystem error.
TEST(OpenStores, DirectoryThatCannotBeMadeIsTheFirstStoresError) {
    qvtest::TempDir dir;
    qvtest::write_file(dir / "not-a-dir", "x");
    auto stores = open_stores(dir / "not-a-dir" / "data", 30);
    ASSERT_FALSE(stores);
    EXPECT_EQ(stores.error().which, StoreOpenError::Which::dedup);
    EXPECT_EQ(stores.error().display(), "Nie można otworzyć bazy danych " + (dir / "not-a-dir/data/delivery.sqlite3").string() +
                                            ": unable to open database file");
}

// display() chooses its wording by which, and path bytes that are not valid UTF-8 appear as
// U+FFFD. The SQLite code carried in DbError does not appear in the text.
TEST(OpenStores, ErrorTextsNameTheStoreAndShowInvalidPathBytesAsReplacement) {
    StoreOpenError dedup{StoreOpenError::Which::dedup, "/tmp/d\xff/delivery.sqlite3",
                         quorvane::storage::DbError{26, "file is not a database"}};
    EXPECT_EQ(dedup.display(), "Nie można otworzyć bazy danych /tmp/d\uFFFD/delivery.sqlite3: file is not a database");
    StoreOpenError messages{StoreOpenError::Which::messages, "/x/delivery.sqlite3",
                            quorvane::storage::DbError{1, "no such column: nickname"}};
    EXPECT_EQ(messages.display(), "Nie można otworzyć bazy wiadomości /x/delivery.sqlite3: no such column: nickname");
}

// A file that is no database, or a database whose table of the same name lacks
// our columns, fails to open and is left exactly as it was (no WAL switch, no
// side files).
TEST(OpenStores, ForeignFilesAreRefusedUntouched) {
    struct Case {
        const char* label;
        const char* create_sql;  // null: write `garbage` instead
        StoreOpenError::Which which;
        const char* error;
    };
    // Every case reports Which::dedup, even the one whose foreign table is messages, so both
    // tables' columns are checked while the dedup store opens.
    const Case cases[] = {
        {"garbage", nullptr, StoreOpenError::Which::dedup, "file is not a database"},
        {"foreign delivered_alerts", "CREATE TABLE delivered_alerts (id INTEGER PRIMARY KEY, note TEXT)",
         StoreOpenError::Which::dedup, "no such column: alert_id"},
        {"foreign messages", "CREATE TABLE messages (message_id TEXT PRIMARY KEY, body TEXT)",
         StoreOpenError::Which::dedup, "no such column: received_at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::TempDir dir;
        const auto file = dir / "delivery.sqlite3";
        if (c.create_sql == nullptr) {
            std::string garbage;
            for (int i = 0; i < 200; ++i) garbage += "this is not a database file\n";
            qvtest::write_file(file, garbage);
        } else {
            qvtest::RawDb raw(file);
            raw.exec(c.create_sql);
        }
        // After the failed open, the bytes are compared and the absence of -wal and -shm files is
        // checked. This shows the refusal comes before any switch of journal mode.
        const std::string before = qvtest::read_file(file);

        auto stores = open_stores(dir.path(), 30);
        ASSERT_FALSE(stores);
        EXPECT_EQ(stores.error().which, c.which);
        EXPECT_EQ(stores.error().cause.message, c.error);
        EXPECT_EQ(qvtest::read_file(file), before);
        EXPECT_FALSE(std::filesystem::exists(dir / "delivery.sqlite3-wal"));
        EXPECT_FALSE(std::filesystem::exists(dir / "delivery.sqlite3-shm"));
    }
}

// Reopening a valid database keeps its rows: the fingerprint written by the first stores is still
// the latest.
TEST(OpenStores, ExistingDatabaseIsUsedUnchanged) {
    qvtest::TempDir dir;
    {
        auto stores = open_stores(dir.path(), 30);
        ASSERT_TRUE(stores);
        ASSERT_TRUE(stores->dedup.mark_delivered("kept", std::string("fp")));
    }
    auto again = open_stores(dir.path(), 30);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(qvtest::ok(again->dedup.last_delivered_fingerprint()), std::optional<std::string>("fp"));
}

// Donor names, messages and e-mail addresses are for the user alone: what the
// stores create is 0700 (directories) and 0600 (the database and its journal
// files); a directory that was there keeps its mode.
TEST(OpenStores, CreatesPrivateDirectoriesAndFiles) {
    // The parent is set to 0755 so the end of the test can show that an existing directory keeps
    // its mode. The mark_delivered write makes the -wal and -shm files exist, so their modes can
    // be checked too.
    qvtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    {
        auto stores = open_stores(dir / "a" / "data", 30);
        ASSERT_TRUE(stores) << stores.error().display();
        ASSERT_TRUE(stores->dedup.mark_delivered("x", std::string("fp")));
        for (const char* name : {"a", "a/data"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
        }
        for (const char* name : {"delivery.sqlite3", "delivery.sqlite3-wal", "delivery.sqlite3-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / "a" / "data" / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A database the program may read but not write would drop every alert at its
// claim; it is a store that cannot be opened. As root (CI) the opening runs in a
// child process as "nobody", the owner of the files.
TEST(OpenStores, DatabaseThatCannotBeWrittenIsAStoreThatCannotBeOpened) {
    struct Case {
        const char* label;
        mode_t folder_mode;
        mode_t file_mode;
    };
    // Each case leaves the database readable but not writable, once through the folder and once
    // through the file. Either way the opening must fail with SQLite's read-only error.
    const Case cases[] = {
        {"read-only folder (no journal files can be made)", 0555, 0600},
        {"read-only file (SQLite falls back to reading)", 0700, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const auto data = dir / "data";
        const auto file = data / "delivery.sqlite3";
        {
            auto stores = open_stores(data, 30);
            ASSERT_TRUE(stores) << stores.error().display();
            ASSERT_TRUE(stores->dedup.mark_delivered("x", std::string("fp")));
        }
        // As root, permission bits would not stop the writes. The folder and file are therefore
        // given to uid and gid 65534, and the child drops to that id below, exiting with 3 if it
        // cannot.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        ::chmod(file.c_str(), c.file_mode);
        ::chmod(data.c_str(), c.folder_mode);

        // The pipe carries the child's result text to the parent. The child exits with 0 only when
        // opening failed, and uses _exit so it runs no exit handlers inherited from the test
        // process.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            auto stores = open_stores(data, 30);
            const std::string text = stores ? std::string("opened") : stores.error().display();
            (void)!::write(fds[1], text.data(), text.size());
            ::_exit(stores ? 1 : 0);
        }
        ::close(fds[1]);
        std::string text;
        char buf[512];
        // The read loop reaches end of file only once the child exits, because the parent has
        // already closed its own copy of the write end.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        // Right after the wait the folder gets 0700 back, before any assertion, so a failing check
        // does not leave it read-only.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::chmod(data.c_str(), 0700);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << text;
        EXPECT_EQ(text, "Nie można otworzyć bazy danych " + file.string() + ": attempt to write a readonly database");
    }
}

// A database another program holds the write lock of can still be read: it
// opens, with the refusal as its trouble, so the program starts and works as
// in any episode of storage trouble; once the lock is gone it takes writes.
TEST(OpenStores, ADatabaseLockedByAnotherProgramOpensWithItsTrouble) {
    // Another connection holds the write lock with BEGIN IMMEDIATE. open_stores still succeeds,
    // but write_trouble is set and reports busy. It returns in under four seconds, and reads
    // already work. Once the lock is released, the same stores take a claim.
    qvtest::TempDir dir;
    const auto data = dir / "data";
    {
        auto stores = open_stores(data, 30);
        ASSERT_TRUE(stores) << stores.error().display();
        EXPECT_FALSE(stores->write_trouble);
    }
    qvtest::RawDb other(data / "delivery.sqlite3");
    other.exec("BEGIN IMMEDIATE");
    const auto began = std::chrono::steady_clock::now();
    auto stores = open_stores(data, 30);
    ASSERT_TRUE(stores) << stores.error().display();
    ASSERT_TRUE(stores->write_trouble);
    EXPECT_TRUE(stores->write_trouble->is_busy()) << stores->write_trouble->display();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << "never the old 5 s busy timeout per store";
    EXPECT_EQ(stores->messages.count_messages(), 0);
    other.exec("COMMIT");
    EXPECT_EQ(qvtest::ok(stores->dedup.claim_alert("a")), true);
}

}  // namespace
