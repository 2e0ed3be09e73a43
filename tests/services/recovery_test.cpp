/*
 * Tests of start-up recovery: each test builds a database of message rows in chosen states through
 * the harness's message store, claim store and write journal, with rows dated in the past by a
 * store whose clock is fixed, then runs recover_unfinished with a list of relay configs. They
 * check its counters, each row's final state, which alerts are handed back per relay, and that the
 * capture of log lines and the shared fake notification bus each gain exactly one report, or none.
 * Both log capture and bus are process-wide, so counts are compared to what was there before.
 */
#include "services/recovery.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/relay_harness.h"
#include "storage/write_journal.h"
#include "util/time.h"

namespace {

using namespace relaytest;
using namespace std::chrono_literals;
using quorvane::services::recover_unfinished;

// Builds a relay config with only a receiver and an optional user tag; in these tests an alert's
// tag picks the relay whose user_tag matches, and an untagged alert goes to the relay without one.
quorvane::config::RelayConfig relay_config(const std::string& receiver, std::optional<std::string> tag) {
    quorvane::config::RelayConfig config;
    config.receiver_id = receiver;
    config.user_tag = std::move(tag);
    return config;
}

// Each state an interrupted run can leave a message in, and what the next start
// makes of it.
TEST(Recovery, FinishesOrMarksEveryUnfinishedMessageAndTouchesNothingElse) {
    // Log checks need the capture, so the test skips when another logger came first.
    RelayHarness h;
    if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
    const std::string receiver = quorvane::util::random_uuid_text();
    const std::string receiver_ala = quorvane::util::random_uuid_text();
    const auto now = std::chrono::system_clock::now();
    const auto db = h.dir / quorvane::storage::kDatabaseFileName;

    // One message per case; the expected fields are compared after recovery, and dedup_after is
    // the claim state or empty when no claim row exists.
    struct Case {
        std::string label;
        std::optional<std::string> tag = std::nullopt;
        bool test = false;
        std::chrono::hours age = 0h;
        // "none", "unreadable" (never attempted, amount no number), "pending",
        // "journaled" (no claim stored, id in the claim journal), "delivered",
        // "locked", "sent", "failed", "skipped"
        std::string before;
        // Expected:
        std::optional<std::size_t> delivered_by = std::nullopt;  // relay index it is handed to
        bool received_se = false;
        std::optional<std::string> error = std::nullopt;
        std::string dedup_after = "";  // "" none, else the state
        Donation d = {};
    };
    // Traced through the cases: 0 and 1 are handed back (redelivered 2); 6 and 12 are interrupted
    // (2); 2, 3, 4 and 5 expire (4), of which 2 is too old, 3 has no relay and 5 has no readable
    // amount; 7 and 8 are completed (2); 9, 10 and 11 are already final.
    std::vector<Case> cases = {
        {"never attempted, recent", {}, false, 1h, "none", 0, false, {}, ""},
        {"never attempted, other user", std::string("ala"), false, 23h, "none", 1, false, {}, ""},
        {"never attempted, too old", {}, false, 25h, "none", {}, false, "interrupted", ""},
        {"never attempted, unknown user", std::string("bob"), false, 0h, "none", {}, false, "interrupted", ""},
        {"never attempted, test message", {}, true, 0h, "none", {}, false, "interrupted", ""},
        {"never attempted, amount unreadable", {}, false, 0h, "unreadable", {}, false, "interrupted", ""},
        {"claim left pending", {}, false, 0h, "pending", {}, false, "interrupted", "delivered"},
        {"delivered, mark lost", {}, false, 0h, "delivered", {}, true, {}, "delivered"},
        {"locked, mark lost", {}, false, 0h, "locked", {}, false, "duplicate_locked", "delivered"},
        {"sent", {}, false, 0h, "sent", {}, true, {}, "delivered"},
        {"failed", {}, false, 30h, "failed", {}, false, "delivery_failed", ""},
        {"skipped test", {}, true, 0h, "skipped", {}, false, "test_skipped", ""},
        {"claim only in the journal", {}, false, 0h, "journaled", {}, false, "interrupted", "delivered"},
    };
    auto journal = h.open_journal();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[i];
        c.d.nickname = "Widz" + std::to_string(i);
        // Distinct nickname and amount per case let the handed-back alerts be matched to their
        // case.
        c.d.amount = 1234 + static_cast<std::int64_t>(i);
        c.d.test = c.test;
        // Stored at the case's age through a store whose clock says so.
        auto then = now - c.age;
        // The store's clock returns `then`, so the row carries that age, e.g. 25 h for case 2,
        // just past the 24 h window that case 1 at 23 h stays inside.
        auto store = quorvane::storage::open_message_store(db, [then] { return then; }).value();
        // Alerts tagged "ala" are built for the second receiver so that relay's receiver_id
        // matches.
        auto alert = std::get<quorvane::domain::Alert>(
            quorvane::domain::validate_alert(payload_of(c.tag == "ala" ? receiver_ala : receiver, c.d),
                                             c.tag == "ala" ? receiver_ala : receiver));
        if (c.tag) alert.message += " #" + *c.tag;
        ASSERT_TRUE(store.insert_message(alert, c.tag).has_value()) << c.label;
        if (c.before == "unreadable") {
            auto conn = quorvane::storage::Connection::open(db).value();
            // Overwrites the stored amount with text that is not a number, to reach the
            // unreadable-amount branch.
            auto update = conn.prepare("UPDATE messages SET amount = 'dwa złote' WHERE message_id = ?1").value();
            ASSERT_TRUE(update.bind(1, std::string_view(c.d.id)).has_value());
            ASSERT_EQ(update.execute().value(), 1);
        }
        if (c.before == "pending") {
            ASSERT_TRUE(h.dedup.claim_alert(c.d.id).value());
        }
        // A finished row listed in the journal too stays as it is.
        if (c.before == "journaled" || c.before == "sent") {
            // The assertion requires append to return a false value when the journal entry is
            // written.
            ASSERT_FALSE(journal->append(quorvane::storage::PendingWrite::about(
                quorvane::storage::PendingWrite::Kind::claim, alert)));
        }
        if (c.before == "delivered" || c.before == "sent") {
            ASSERT_TRUE(h.dedup.claim_alert(c.d.id).value());
            ASSERT_TRUE(h.dedup.mark_delivered(c.d.id, std::string("fp") + std::to_string(i)).has_value());
        }
        if (c.before == "locked") {
            // A mark with no claim before it and no fingerprint is how this test sets up the
            // locked state.
            ASSERT_TRUE(h.dedup.mark_delivered(c.d.id, std::nullopt).has_value());
        }
        if (c.before == "sent") {
            ASSERT_TRUE(h.messages.mark_message_sent(c.d.id).has_value());
        }
        if (c.before == "failed") {
            ASSERT_TRUE(h.messages.mark_message_failed(c.d.id, "delivery_failed").has_value());
        }
        if (c.before == "skipped") {
            ASSERT_TRUE(h.messages.mark_message_failed(c.d.id, "test_skipped").has_value());
        }
    }

    const std::vector<quorvane::config::RelayConfig> relays = {relay_config(receiver, std::nullopt),
                                                               relay_config(receiver_ala, "ala")};
    // Drops the test's journal handle before the ledger restarts and recovery runs on the same
    // files.
    journal.reset();
    h.restart_ledger();
    // The bus is shared by every test in the process, so only calls after this count are checked.
    const std::size_t notes_before = FakeNotificationBus::instance().call_count();
    auto outcome = recover_unfinished(h.dedup, h.messages, h.ledger, relays, h.notifications);
    // The log writer is asynchronous; syncing makes the WARN line readable before it is searched
    // for.
    LogCapture::instance().sync();

    // One list per relay, in the order of `relays`, so delivered_by indexes it directly.
    ASSERT_EQ(outcome.to_deliver.size(), 2u);
    EXPECT_EQ(outcome.redelivered, 2u);
    EXPECT_EQ(outcome.interrupted, 2u);
    EXPECT_EQ(outcome.expired, 4u);
    EXPECT_EQ(outcome.undelivered.too_old, 1u);
    EXPECT_EQ(outcome.undelivered.no_relay, 1u);
    EXPECT_EQ(outcome.undelivered.unreadable_amount, 1u);
    EXPECT_EQ(outcome.completed, 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto row = h.row(c.d.id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->received_se, c.received_se);
        EXPECT_EQ(row->error, c.error);
        auto dedup = h.dedup_row(c.d.id);
        EXPECT_EQ(dedup ? dedup->state : std::string(), c.dedup_after);
        if (!c.delivered_by) continue;
        const auto& list = outcome.to_deliver[*c.delivered_by];
        ASSERT_EQ(list.size(), 1u);
        const auto& alert = list.front();
        EXPECT_EQ(alert.id, c.d.id);
        EXPECT_EQ(alert.receiver_id, relays[*c.delivered_by].receiver_id);
        EXPECT_EQ(alert.amount, c.d.amount);
        EXPECT_EQ(alert.short_nickname, c.d.nickname);
        EXPECT_EQ(alert.message, c.tag ? c.d.message + " #" + *c.tag : c.d.message);
        EXPECT_FALSE(alert.test);
    }

    // The claims kept from the interrupted deliveries keep Tipply's copies out;
    // the journal has done its work.
    EXPECT_FALSE(h.dedup.claim_alert(cases[6].d.id).value());
    // Claims kept by recovery, for case 6 and the journaled case 12, refuse a new claim for the
    // same id.
    EXPECT_FALSE(h.dedup.claim_alert(cases.back().d.id).value());
    EXPECT_TRUE(h.journaled().empty());

    // The interrupted claims and the three non-test alerts that were never sent
    // are reported together; the test message is not.
    std::size_t warn_lines = 0;
    // The report counts 2 interrupted and 3 never sent (cases 2, 3 and 5); the test message of
    // case 4 expires but is left out of it.
    for (const auto& line : LogCapture::instance().lines())
        if (line.level == "WARN" &&
            line.message == "[Storage] Oznaczono jako \"interrupted\" alerty, których program sam nie przekaże: 2 "
                            "przerwanych w trakcie wysyłki (mogły dotrzeć do StreamElements), 3 nigdy niewysłanych (1 "
                            "starszych niż 24 h, 1 bez sekcji odbiorcy w konfiguracji, 1 z nieczytelną kwotą). "
                            "Sprawdź je w panelu i w razie potrzeby wyślij ponownie.")
            ++warn_lines;
    EXPECT_EQ(warn_lines, 1u);
    // Notification checks run only when the harness has notifications enabled.
    if (h.notifications) {
        auto calls = FakeNotificationBus::instance().calls();
        ASSERT_EQ(calls.size(), notes_before + 1);
        EXPECT_EQ(calls.back().summary, "Błąd Quorvane");
        EXPECT_EQ(calls.back().body, "Nieprzekazane alerty: 2 przerwanych w trakcie wysyłki, 3 niewysłanych. Sprawdź panel.");
    }

    // A second start finds nothing more to do.
    h.restart_ledger();
    // Notifications are off here; rerunning must find nothing new to interrupt, expire or
    // complete.
    auto again = recover_unfinished(h.dedup, h.messages, h.ledger, relays, false);
    // Cases 0 and 1 are still unsent in the database, so they are handed back again.
    EXPECT_EQ(again.redelivered, 2u);  // the two handed back, still undelivered here
    EXPECT_EQ(again.interrupted + again.expired + again.completed, 0u);
}

// What a start says about the alerts it will not deliver: one WARN line and one
// notification counting them, or nothing at all.
TEST(Recovery, ReportsTheNeverSentAlertsItGivesUpOnOnce) {
    struct Scenario {
        std::string label;
        std::size_t old_rows = 0;   // never sent, older than the window
        std::size_t old_tests = 0;  // test messages, never sent, older than the window
        std::size_t recent_rows = 0;
        std::optional<std::string> warn;  // the expected WARN line, none when nothing is reported
        std::optional<std::string> note;  // the expected notification body
    };
    const std::vector<Scenario> scenarios = {
        {"ten old never-sent rows", 10, 0, 0,
         "[Storage] Oznaczono jako \"interrupted\" alerty, których program sam nie przekaże: 0 przerwanych w trakcie "
         "wysyłki (mogły dotrzeć do StreamElements), 10 nigdy niewysłanych (10 starszych niż 24 h). Sprawdź je w "
         "panelu i w razie potrzeby wyślij ponownie.",
         "Nieprzekazane alerty: 0 przerwanych w trakcie wysyłki, 10 niewysłanych. Sprawdź panel."},
        {"old test messages and recent rows", 0, 2, 2, std::nullopt, std::nullopt},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.label);
        RelayHarness h;
        // A skip inside the loop ends the whole test, not just this scenario.
        if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
        const std::string receiver = quorvane::util::random_uuid_text();
        const auto db = h.dir / quorvane::storage::kDatabaseFileName;
        // Each batch goes through its own store with a clock fixed at `age` before now, so every
        // row in it gets the same age.
        auto store_rows = [&](std::size_t count, std::chrono::hours age, bool test) {
            const auto then = std::chrono::system_clock::now() - age;
            auto store = quorvane::storage::open_message_store(db, [then] { return then; }).value();
            for (std::size_t i = 0; i < count; ++i) {
                Donation d;
                d.test = test;
                auto alert = std::get<quorvane::domain::Alert>(
                    quorvane::domain::validate_alert(payload_of(receiver, d), receiver));
                ASSERT_TRUE(store.insert_message(alert, std::nullopt).has_value());
            }
        };
        store_rows(sc.old_rows, 25h, false);
        store_rows(sc.old_tests, 25h, true);
        store_rows(sc.recent_rows, 1h, false);

        LogCapture::instance().sync();
        // Earlier tests may already have logged the same report, so the check is on the increase.
        const std::size_t warns_before = LogCapture::instance().matching("[Storage] Oznaczono jako").size();
        const std::size_t notes_before = FakeNotificationBus::instance().call_count();
        auto outcome =
            recover_unfinished(h.dedup, h.messages, h.ledger, {relay_config(receiver, std::nullopt)}, h.notifications);
        LogCapture::instance().sync();

        // Old test messages expire like old real ones but are not counted as too old: in the
        // second scenario expired is 2, too_old 0, and nothing is reported.
        EXPECT_EQ(outcome.expired, sc.old_rows + sc.old_tests);
        EXPECT_EQ(outcome.undelivered.too_old, sc.old_rows);
        EXPECT_EQ(outcome.redelivered, sc.recent_rows);
        auto warns = LogCapture::instance().matching("[Storage] Oznaczono jako");
        // Exactly one new WARN line when the scenario expects a report, otherwise none.
        ASSERT_EQ(warns.size(), warns_before + (sc.warn ? 1 : 0));
        if (sc.warn) {
            EXPECT_EQ(warns.back().level, "WARN");
            EXPECT_EQ(warns.back().message, *sc.warn);
        }
        if (h.notifications) {
            auto calls = FakeNotificationBus::instance().calls();
            ASSERT_EQ(calls.size(), notes_before + (sc.note ? 1 : 0));
            if (sc.note) {
                EXPECT_EQ(calls.back().body, *sc.note);
            }
        }
    }
}

}  // namespace
