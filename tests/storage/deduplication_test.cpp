/*
 * Tests the alert deduplication store against a real SQLite file in a temporary directory, with a
 * fake clock so claim windows and retention cutoffs can be checked to the second. Most tests open
 * the store through the fixture and then read the table through a separate raw connection, to see
 * the stored state, claim time, delivery time and fingerprint. The tests follow an id through its
 * life: claimed as pending, released or marked delivered, peeked and recorded without a claim, and
 * purged by age. The last tests check contention from a second store connection, from many
 * threads, and from another program's write lock.
 */
#include "storage/deduplication.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/messages.h"
#include "storage/storage_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using quorvane::storage::DedupStore;
using quorvane::storage::MessageStore;
using quorvane::storage::open_dedup_store;
using quorvane::storage::open_message_store;
using qvtest::ok;

// Each test gets its own temp directory and fake clock; every store opened through open() reads
// the time from clock_, so advancing or setting the clock moves the store's idea of now.
class DedupStoreTest : public ::testing::Test {
protected:
    // Opens the store in the temp directory with the fake clock and prints the error message when
    // opening fails.
    DedupStore open() {
        auto store = open_dedup_store(dir_.path(), clock_.clock());
        EXPECT_TRUE(store) << store.error().message;
        return std::move(*store);
    }
    // The file the store creates in its directory, as the first test checks; raw connections open
    // this path to inspect rows behind the store's back.
    std::filesystem::path db_path() const { return dir_ / "delivery.sqlite3"; }

    qvtest::TempDir dir_;
    qvtest::FakeClock clock_{qvtest::may_day_noon()};
};

TEST_F(DedupStoreTest, CreatesTheFileWithItsDirectoryInWalMode) {
    // Both nested directories are missing at this point, so opening must create them before
    // creating the file.
    auto store = open_dedup_store(dir_ / "a" / "b", clock_.clock());
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(store->path(), dir_ / "a" / "b" / "delivery.sqlite3");

    qvtest::RawDb raw(store->path());
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // Each column reads as name:type:notnull:pk:default, so only alert_id is the key, state
    // defaults to 'delivered', and claimed_at and donation_fingerprint may be NULL.
    EXPECT_EQ(raw.text("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk || ':' || "
                       "coalesce(dflt_value, '-'), ' ') FROM pragma_table_info('delivered_alerts')"),
              "alert_id:TEXT:0:1:- delivered_at:TEXT:1:0:- state:TEXT:1:0:'delivered' claimed_at:TEXT:0:0:- "
              "donation_fingerprint:TEXT:0:0:-");
}

TEST_F(DedupStoreTest, ClaimKeepsAnIdForThreeHundredSeconds) {
    DedupStore store = open();
    qvtest::RawDb raw(db_path());
    // A first claim returns true and writes a pending row whose claimed_at and delivered_at are
    // both the clock's current time.
    ASSERT_EQ(ok(store.claim_alert("a1")), true);
    EXPECT_EQ(raw.text("SELECT state || ' ' || claimed_at || ' ' || delivered_at FROM delivered_alerts"),
              "pending 2024-05-01T12:00:00+00:00 2024-05-01T12:00:00+00:00");

    // 299 s after the claim it still holds, so a second claim of the same id returns false rather
    // than an error.
    clock_.advance(299s);
    EXPECT_EQ(ok(store.claim_alert("a1")), false);
    clock_.advance(1s);  // exactly 300 s: not older than the window yet
    EXPECT_EQ(ok(store.claim_alert("a1")), false);
    clock_.advance(1s);  // 301 s: a stale claim is taken over and renewed
    EXPECT_EQ(ok(store.claim_alert("a1")), true);
    // The takeover rewrites both times to the new now, 301 s after the first claim, which starts a
    // fresh 300 s window.
    EXPECT_EQ(raw.text("SELECT state || ' ' || claimed_at || ' ' || delivered_at FROM delivered_alerts"),
              "pending 2024-05-01T12:05:01+00:00 2024-05-01T12:05:01+00:00");
    // Right after the takeover the renewed claim blocks the id again.
    EXPECT_EQ(ok(store.claim_alert("a1")), false);
}

// A pending row with a NULL claim time counts as stale however young it is, so it is claimed with
// no wait.
TEST_F(DedupStoreTest, PendingRowWithoutClaimTimeIsTakenOverAtOnce) {
    DedupStore store = open();
    qvtest::RawDb raw(db_path());
    // The row is written one second before the clock's time, well inside the 300 s window, so only
    // the NULL claim time can explain the takeover.
    raw.exec("INSERT INTO delivered_alerts (alert_id, delivered_at, state, claimed_at) "
             "VALUES ('n1', '2024-05-01T11:59:59+00:00', 'pending', NULL)");
    EXPECT_EQ(ok(store.claim_alert("n1")), true);
    EXPECT_EQ(raw.text("SELECT claimed_at FROM delivered_alerts WHERE alert_id = 'n1'"), "2024-05-01T12:00:00+00:00");
}

// Once delivered, an id stays blocked: a day later it still cannot be claimed, and release removes
// nothing because it only deletes pending rows.
TEST_F(DedupStoreTest, DeliveredIdIsNeverClaimedAgainNorReleased) {
    DedupStore store = open();
    ASSERT_EQ(ok(store.claim_alert("d1")), true);
    ASSERT_TRUE(store.mark_delivered("d1", std::string("fp-1")));
    clock_.advance(24h);
    EXPECT_EQ(ok(store.claim_alert("d1")), false);
    EXPECT_EQ(ok(store.release_claim("d1")), 0);
    EXPECT_EQ(ok(store.claim_alert("d1")), false);
}

// release_claim returns the number of rows deleted, 1 for the pending claim and then 0 once it is
// gone.
TEST_F(DedupStoreTest, ReleaseRemovesOnlyThePendingClaim) {
    DedupStore store = open();
    ASSERT_EQ(ok(store.claim_alert("r1")), true);
    EXPECT_EQ(ok(store.release_claim("r1")), 1);
    EXPECT_EQ(ok(store.release_claim("r1")), 0);
    EXPECT_EQ(ok(store.claim_alert("r1")), true);  // a failed delivery may be tried again at once
}

// While the database takes no writes, the relay decides a claim from a read
// (peek_claim gives claim_alert's answer without writing) and records it later
// (record_claim, safe to repeat, never over a delivered row).
TEST_F(DedupStoreTest, PeekAnswersAsTheClaimAndRecordClaimNeverUndoesADelivery) {
    DedupStore store = open();
    qvtest::RawDb raw(db_path());
    EXPECT_EQ(ok(store.peek_claim("p1")), true);
    // Peeking writes nothing, so the table is still empty after a true answer.
    EXPECT_EQ(raw.text("SELECT count(*) FROM delivered_alerts"), "0");
    ASSERT_TRUE(store.record_claim("p1"));
    // Recording the same claim twice succeeds both times and leaves one pending row at the clock's
    // time.
    ASSERT_TRUE(store.record_claim("p1"));
    EXPECT_EQ(raw.text("SELECT state || ' ' || claimed_at FROM delivered_alerts WHERE alert_id = 'p1'"),
              "pending 2024-05-01T12:00:00+00:00");
    EXPECT_EQ(ok(store.peek_claim("p1")), false);
    clock_.advance(301s);
    EXPECT_EQ(ok(store.peek_claim("p1")), true);  // a stale claim, as claim_alert would take it over

    // Delivering the id after the peek closes the window again, and a later record_claim must
    // leave both the delivered state and its fingerprint in place.
    ASSERT_TRUE(store.mark_delivered("p1", std::string("fp")));
    EXPECT_EQ(ok(store.peek_claim("p1")), false);
    ASSERT_TRUE(store.record_claim("p1"));
    EXPECT_EQ(raw.text("SELECT state || ' ' || donation_fingerprint FROM delivered_alerts WHERE alert_id = 'p1'"),
              "delivered fp");
}

TEST_F(DedupStoreTest, MarkDeliveredKeepsAnEarlierFingerprintAndInsertsUnclaimedIds) {
    DedupStore store = open();
    qvtest::RawDb raw(db_path());
    // With no delivered rows at all, the fingerprint query gives an empty optional, not an error.
    EXPECT_EQ(ok(store.last_delivered_fingerprint()), std::optional<std::string>{});

    ASSERT_TRUE(store.mark_delivered("m1", std::string("fp-m1")));  // never claimed: inserted
    clock_.advance(1s);
    // A second delivery without a fingerprint keeps the stored one but moves delivered_at one
    // second on; claimed_at stays NULL because the id was never claimed.
    ASSERT_TRUE(store.mark_delivered("m1", std::nullopt));
    EXPECT_EQ(raw.text("SELECT state || ' ' || delivered_at || ' ' || donation_fingerprint || ' ' || "
                       "coalesce(claimed_at, 'NULL') FROM delivered_alerts WHERE alert_id = 'm1'"),
              "delivered 2024-05-01T12:00:01+00:00 fp-m1 NULL");

    // The newest delivery that stored a fingerprint wins; blocked ones (none) are skipped.
    clock_.advance(1s);
    ASSERT_TRUE(store.mark_delivered("m2", std::string("fp-m2")));
    clock_.advance(1s);
    ASSERT_TRUE(store.mark_delivered("m3", std::nullopt));
    // m3 is the newest delivery but has no fingerprint, so the answer comes from m2, one second
    // older.
    EXPECT_EQ(ok(store.last_delivered_fingerprint()), std::optional<std::string>("fp-m2"));

    // A pending claim's fingerprint does not count.
    raw.exec("INSERT INTO delivered_alerts VALUES ('p1', '2099-01-01T00:00:00+00:00', 'pending', NULL, 'fp-p1')");
    // The pending row has a later time and a fingerprint, yet the answer is still m2, so only
    // delivered rows are searched.
    EXPECT_EQ(ok(store.last_delivered_fingerprint()), std::optional<std::string>("fp-m2"));
}

// At 31 days old a delivered row and a pending claim are both removed by a 30-day purge, while a
// 29-day-old row is kept; the call returns the count removed, 2 and then 0.
TEST_F(DedupStoreTest, PurgeRemovesRowsOlderThanTheRetention) {
    DedupStore store = open();
    qvtest::RawDb raw(db_path());
    const auto now = clock_.now();
    clock_.set(now - 31 * 24h);
    ASSERT_TRUE(store.mark_delivered("old-delivered", std::nullopt));
    ASSERT_EQ(ok(store.claim_alert("old-pending")), true);
    clock_.set(now - 29 * 24h);
    ASSERT_TRUE(store.mark_delivered("young", std::nullopt));
    clock_.set(now);

    EXPECT_EQ(store.purge_delivered_before(30), 2);
    EXPECT_EQ(raw.text("SELECT group_concat(alert_id) FROM delivered_alerts"), "young");
    EXPECT_EQ(store.purge_delivered_before(30), 0);
}

// Day counts whose cutoff cannot be computed must remove nothing, even a row ten years old; the
// int64 minimum, a negative count that would put the cutoff after now, is held to the same rule.
TEST_F(DedupStoreTest, PurgeWithAnUnrepresentableCutoffRemovesNothing) {
    DedupStore store = open();
    qvtest::RawDb raw(db_path());
    clock_.set(qvtest::may_day_noon() - 3650 * 24h);
    ASSERT_TRUE(store.mark_delivered("ten-years-old", std::nullopt));
    clock_.set(qvtest::may_day_noon());

    struct Case {
        const char* label;
        std::int64_t days;
    };
    for (const Case& c : {Case{"beyond the clock's range", 200000}, Case{"int64 max", std::numeric_limits<std::int64_t>::max()},
                          Case{"int64 min", std::numeric_limits<std::int64_t>::min()}}) {
        EXPECT_EQ(store.purge_delivered_before(c.days), 0) << c.label;
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM delivered_alerts"), 1) << c.label;
    }
}

// Two stores on the same file (two connections), many threads: one id is
// claimed exactly once, and distinct ids are all claimed without an error.
TEST_F(DedupStoreTest, ConcurrentClaimsOnTwoConnections) {
    // Called without a clock, so these two stores use open_dedup_store's default clock; the two
    // handles are the two connections the test contends over.
    auto first = open_dedup_store(dir_.path());
    auto second = open_dedup_store(dir_.path());
    ASSERT_TRUE(first && second);

    constexpr int kThreads = 6;
    constexpr int kIdsPerThread = 25;
    std::atomic<int> same_id_claims{0};
    std::atomic<int> distinct_claims{0};
    // One error list per thread, so no thread pushes into a vector another one writes and no lock
    // is needed.
    std::vector<std::string> errors[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads use the first connection and odd threads the second, so each shared id
            // is contested across both connections.
            DedupStore& store = (t % 2 == 0) ? *first : *second;
            for (int i = 0; i < kIdsPerThread; ++i) {
                // All six threads race for shared-0 to shared-24; exactly one claim per id may
                // succeed, giving 25 in total.
                auto shared = store.claim_alert("shared-" + std::to_string(i));
                if (!shared) errors[t].push_back(shared.error().message);
                else if (*shared) ++same_id_claims;
                auto own = store.claim_alert("own-" + std::to_string(t) + "-" + std::to_string(i));
                if (!own) errors[t].push_back(own.error().message);
                else if (*own) ++distinct_claims;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The streamed message is only evaluated when the list is not empty, so front() is never
    // called on an empty vector.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(errors[t].empty()) << errors[t].front();
    EXPECT_EQ(same_id_claims.load(), kIdsPerThread);
    // Own ids are unique to each thread, so all 6 x 25 = 150 claims must succeed.
    EXPECT_EQ(distinct_claims.load(), kThreads * kIdsPerThread);
}

// A claim that meets another program's write lock fails at once as busy
// (never as "already delivered", never waiting on the caller's thread), and
// is taken once the lock is gone.
TEST_F(DedupStoreTest, ClaimMeetingAForeignLockFailsAtOnceAsBusy) {
    DedupStore store = open();
    qvtest::RawDb raw(db_path());
    // The raw connection takes the write lock and holds it until the COMMIT below.
    raw.exec("BEGIN IMMEDIATE");
    raw.exec("DELETE FROM delivered_alerts WHERE alert_id = 'none'");

    auto claimed = store.claim_alert("first-time");
    // The claim returns an error rather than false, so the caller cannot take a locked database
    // for an id that was already delivered.
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(claimed.error().is_busy()) << claimed.error().message;
    raw.exec("COMMIT");
    // The failed attempt left no row behind, so the same id is claimed for the first time once the
    // lock is released.
    claimed = store.claim_alert("first-time");
    ASSERT_TRUE(claimed) << claimed.error().message;
    EXPECT_TRUE(*claimed);
}

// A busy message connection must never turn a first-time claim into an error.
TEST_F(DedupStoreTest, ClaimsSucceedWhileTheMessageConnectionWrites) {
    DedupStore dedup = open();
    // A message store opened on the same file as the dedup store, so its writes contend with the
    // claims for the database.
    auto messages = open_message_store(db_path());
    ASSERT_TRUE(messages) << messages.error().message;

    constexpr int kWriters = 3;
    constexpr int kClaimers = 3;
    constexpr int kOps = 30;
    std::atomic<int> claimed{0};
    std::atomic<int> claim_errors{0};
    std::atomic<int> write_errors{0};
    // Only the first claim error is kept for the failure message, and the mutex keeps claimer
    // threads from writing it at once.
    std::string first_error;
    std::mutex first_error_mutex;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kOps; ++i) {
                quorvane::domain::Alert alert;
                alert.id = "msg-" + std::to_string(w) + "-" + std::to_string(i);
                alert.short_nickname = "n";
                if (!messages->insert_message(alert, std::nullopt)) ++write_errors;
                if (!messages->mark_message_sent(alert.id)) ++write_errors;
            }
        });
    }
    for (int c = 0; c < kClaimers; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < kOps; ++i) {
                auto result = dedup.claim_alert("claim-" + std::to_string(c) + "-" + std::to_string(i));
                if (!result) {
                    ++claim_errors;
                    std::lock_guard lock(first_error_mutex);
                    if (first_error.empty()) first_error = result.error().message;
                } else if (*result) {
                    ++claimed;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(claim_errors.load(), 0) << first_error;
    EXPECT_EQ(write_errors.load(), 0);
    // Every claimed id is unique, so all 3 x 30 = 90 claims must return true despite the
    // concurrent message writes.
    EXPECT_EQ(claimed.load(), kClaimers * kOps);
}

}  // namespace
