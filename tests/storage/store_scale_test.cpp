// The queries that run per alert and per long-poll tick must not grow with the
// store: checked through SQLite's query plans, and measured (printed, never
// asserted) on a store of 100 000 rows by a disabled test run by hand:
//   qv_storage_tests --gtest_also_run_disabled_tests --gtest_filter='StoreScale*'
#include "storage/stores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "storage/deduplication.h"
#include "storage/messages.h"
#include "storage/storage_fixture.h"
#include "support/test_support.h"

namespace {

using quorvane::storage::kLastDeliveredFingerprintSql;
using quorvane::storage::kMessagesPageSql;
using quorvane::storage::kPurgeDeliveredBeforeSql;
using quorvane::storage::kUnfinishedMessagesSql;

// The tables exactly as the first versions of the program created them: a file
// written before the indexes existed.
constexpr const char* kTablesWithoutIndexes =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE delivered_alerts (alert_id TEXT PRIMARY KEY, delivered_at TEXT NOT NULL, "
    "state TEXT NOT NULL DEFAULT 'delivered', claimed_at TEXT, donation_fingerprint TEXT);"
    "CREATE TABLE messages (message_id TEXT PRIMARY KEY, received_at TEXT NOT NULL, "
    "date_message TEXT, nickname TEXT NOT NULL, email TEXT, message TEXT, amount TEXT, goal_title TEXT, "
    "goal_id TEXT, user_tag TEXT, is_test INTEGER NOT NULL DEFAULT 0, resent INTEGER NOT NULL DEFAULT 0, "
    "source TEXT, received_se INTEGER NOT NULL DEFAULT 0, error TEXT);";

// `rows` messages and delivered alerts, one second apart from 2023-11-14, ids
// m000001... / a000001...; every tenth delivered row has no fingerprint (a
// duplicate-lock block), every 97th is still pending. The newest rows share
// their time stamp in pairs, so the id breaks the tie.
void fill(qvtest::RawDb& db, int rows) {
    const std::string n = std::to_string(rows);
    db.exec("BEGIN");
    db.exec("WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " + n +
            ") INSERT INTO messages (message_id, received_at, date_message, nickname, message, amount, source) "
            "SELECT printf('m%06d', i), strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i / 2, 'unixepoch'), "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i / 2, 'unixepoch'), 'donor' || (i % 500), "
            "'message text of a donation', '12.34', 'tipply' FROM seq");
    db.exec("WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " + n +
            ") INSERT INTO delivered_alerts (alert_id, delivered_at, state, claimed_at, donation_fingerprint) "
            "SELECT printf('a%06d', i), strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch'), "
            "CASE WHEN i % 97 = 0 THEN 'pending' ELSE 'delivered' END, NULL, "
            "CASE WHEN i % 10 = 0 THEN NULL ELSE printf('fp%06d', i) END FROM seq");
    db.exec("COMMIT");
}

// The "detail" column of EXPLAIN QUERY PLAN, one line per step.
std::string query_plan(quorvane::storage::Connection& connection, std::string_view sql) {
    auto statement = connection.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    if (!statement) return "prepare failed: " + statement.error().message;
    std::string plan;
    while (true) {
        auto row = statement->step();
        if (!row || !*row) break;
        plan += statement->column_text(3) + "\n";
    }
    return plan;
}

// A plan that reads the table in the statement's order through an index: no
// sorter, no scan of the whole table.
void expect_index_order(const std::string& plan, const std::string& index) {
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_NE(plan.find("INDEX " + index + "\n"), std::string::npos) << plan;
}

struct ScaleStore {
    qvtest::TempDir dir;
    std::filesystem::path db_path = dir / "data" / quorvane::storage::kDatabaseFileName;

    // A file in the old layout with `rows` rows, then opened by the stores.
    quorvane::storage::Stores open_filled(int rows) {
        std::filesystem::create_directories(db_path.parent_path());
        {
            qvtest::RawDb db(db_path);
            db.exec(kTablesWithoutIndexes);
            fill(db, rows);
        }
        auto stores = quorvane::storage::open_stores(dir / "data", 36500);
        if (!stores) throw std::runtime_error(stores.error().display());
        return std::move(*stores);
    }
};

TEST(StoreScale, PerAlertAndLongPollQueriesReadAnIndexInOrder) {
    ScaleStore scale;
    auto stores = scale.open_filled(200);

    qvtest::RawDb raw(scale.db_path);
    auto connection = quorvane::storage::Connection::open(scale.db_path);
    ASSERT_TRUE(connection);
    // SQLite reads a partial index for a query whose WHERE repeats the index's
    // condition term for term: the fingerprint statement must keep its exact form.
    expect_index_order(query_plan(*connection, kLastDeliveredFingerprintSql), "delivered_alerts_last_fingerprint");
    expect_index_order(query_plan(*connection, kMessagesPageSql), "messages_newest_first");
    expect_index_order(query_plan(*connection, kUnfinishedMessagesSql), "messages_unfinished");
    // The start-up purge seeks the old rows instead of reading the table.
    EXPECT_NE(query_plan(*connection, kPurgeDeliveredBeforeSql)
                  .find("SEARCH delivered_alerts USING INDEX delivered_alerts_delivered_at (delivered_at<?)"),
              std::string::npos);

    // The old file kept its rows, and the answers are the same as without the
    // indexes: the newest delivered row with a fingerprint (200 has none, 199
    // is delivered), newest message first with ties broken by the larger id.
    EXPECT_EQ(qvtest::ok(stores.dedup.last_delivered_fingerprint()), std::optional<std::string>("fp000199"));
    auto page = qvtest::ok(stores.messages.messages_page(3, 0));
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].id, "m000200");
    EXPECT_EQ(page[1].id, "m000199");
    EXPECT_EQ(page[2].id, "m000198");
    EXPECT_EQ(page[1].received_at, page[2].received_at);
    EXPECT_EQ(stores.messages.count_messages(), 200);

    // A pending row and a row delivered without a fingerprint are newer, and are
    // still passed over.
    stores.dedup.claim_alert("newer-pending");
    stores.dedup.mark_delivered("newer-blocked", std::nullopt);
    EXPECT_EQ(qvtest::ok(stores.dedup.last_delivered_fingerprint()), std::optional<std::string>("fp000199"));
    stores.dedup.mark_delivered("newest", std::string("fp-newest"));
    EXPECT_EQ(qvtest::ok(stores.dedup.last_delivered_fingerprint()), std::optional<std::string>("fp-newest"));

    // Opening again finds the indexes in place and changes nothing.
    auto again = quorvane::storage::open_stores(scale.dir / "data", 36500);
    ASSERT_TRUE(again);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                          "('delivered_alerts_last_fingerprint', 'messages_newest_first')"),
              2);
}

// Median wall time of `runs` calls, in microseconds.
double median_us(int runs, const std::function<void()>& call) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        call();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

TEST(StoreScale, DISABLED_MeasureAtHundredThousandRows) {
    constexpr int kRows = 100000;
    ScaleStore scale;
    auto fill_start = std::chrono::steady_clock::now();
    auto stores = scale.open_filled(kRows);
    const double open_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fill_start).count();
    auto connection = quorvane::storage::Connection::open(scale.db_path);
    ASSERT_TRUE(connection);

    std::printf("store of %d messages and %d de-duplication rows (fill + first open: %.0f ms)\n", kRows, kRows,
                open_ms);
    std::printf("plan of last_delivered_fingerprint:\n%s", query_plan(*connection, kLastDeliveredFingerprintSql).c_str());
    std::printf("plan of messages_page:\n%s", query_plan(*connection, kMessagesPageSql).c_str());
    std::printf("median of 51 calls:\n");
    std::printf("  last_delivered_fingerprint   %9.1f us\n",
                median_us(51, [&] { (void)stores.dedup.last_delivered_fingerprint(); }));
    std::printf("  messages_page(1, 0) (poll)   %9.1f us\n",
                median_us(51, [&] { (void)stores.messages.messages_page(1, 0); }));
    std::printf("  messages_page(1000, 0)       %9.1f us\n",
                median_us(51, [&] { (void)stores.messages.messages_page(1000, 0); }));
    std::printf("  purge_delivered_before(3650) %9.1f us\n",
                median_us(51, [&] { (void)stores.dedup.purge_delivered_before(3650); }));
    std::printf("  count_messages               %9.1f us\n",
                median_us(51, [&] { (void)stores.messages.count_messages(); }));
    int next = 0;
    std::printf("  insert + claim + mark        %9.1f us\n", median_us(51, [&] {
                    const std::string id = "new-" + std::to_string(next++);
                    quorvane::domain::Alert alert;
                    alert.id = id;
                    alert.short_nickname = "donor";
                    alert.amount = 1234;
                    (void)stores.messages.insert_message(alert, std::nullopt);
                    (void)stores.dedup.claim_alert(id);
                    (void)stores.dedup.mark_delivered(id, std::string("fp-" + id));
                }));
}

}  // namespace
