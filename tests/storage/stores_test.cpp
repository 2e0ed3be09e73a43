#include "storage/stores.h"

#include <gtest/gtest.h>

#include "storage/deduplication.h"
#include "storage/messages.h"
#include "storage/storage_fixture.h"
#include "support/test_support.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using quorvane::storage::open_dedup_store;
using quorvane::storage::open_message_store;
using quorvane::storage::open_stores;
using quorvane::storage::StoreOpenError;

std::string log_text(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) all += qvtest::read_file(entry.path());
    return all;
}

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

    auto writer = quorvane::log::start_log_writer(dir / "logs", quorvane::log::Level::info);
    auto stores = open_stores(dir / "data", 30, clock.clock());
    writer.release();
    ASSERT_TRUE(stores) << stores.error().display();
    EXPECT_EQ(stores->dedup.path(), dir / "data" / "delivery.sqlite3");
    EXPECT_EQ(stores->messages.path(), dir / "data" / "delivery.sqlite3");
    EXPECT_EQ(qvtest::ok(stores->dedup.claim_alert("old")), true);
    EXPECT_EQ(qvtest::ok(stores->dedup.claim_alert("young")), false);

    const std::string log = log_text(dir / "logs");
    EXPECT_NE(log.find(" INFO [Program] Inicjalizacja bazy danych i magazynu stanu...\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO Usunięto 1 starych wpisów deduplikacji.\n"), std::string::npos) << log;
}

TEST(OpenStores, NothingToPurgeWritesNoPurgeLine) {
    qvtest::TempDir dir;
    auto writer = quorvane::log::start_log_writer(dir / "logs", quorvane::log::Level::info);
    auto stores = open_stores(dir / "data", 30);
    writer.release();
    ASSERT_TRUE(stores) << stores.error().display();
    EXPECT_EQ(log_text(dir / "logs").find("Usunięto"), std::string::npos);
}

TEST(OpenStores, DirectoryThatCannotBeMadeIsTheFirstStoresError) {
    qvtest::TempDir dir;
    qvtest::write_file(dir / "not-a-dir", "x");
    auto stores = open_stores(dir / "not-a-dir" / "data", 30);
    ASSERT_FALSE(stores);
    EXPECT_EQ(stores.error().which, StoreOpenError::Which::dedup);
    EXPECT_EQ(stores.error().display(), "Nie można otworzyć bazy danych " + (dir / "not-a-dir/data/delivery.sqlite3").string() +
                                            ": unable to open database file");
}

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

}  // namespace
