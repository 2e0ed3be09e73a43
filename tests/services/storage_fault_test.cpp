// Storage faults while alerts arrive: a database that takes no writes (full
// disk, I/O error, another connection's write lock past the busy timeout) never
// costs a donation. Delivery goes on from memory, the rows follow in order once
// the database takes writes again, and the streamer is told once per episode.
#include "services/write_behind.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/faulty_vfs.h"
#include "services/relay_harness.h"
#include "services/recovery.h"
#include "storage/write_journal.h"

namespace {

using namespace relaytest;
using namespace std::chrono_literals;
using faultvfs::Fault;

using Kind = quorvane::storage::PendingWrite::Kind;

// The alert ids of the journal's writes of one kind, in order.
std::vector<std::string> journaled_ids(const RelayHarness& h, Kind kind) {
    std::vector<std::string> ids;
    for (const auto& write : h.journaled())
        if (write.kind == kind) ids.push_back(write.alert_id);
    return ids;
}

std::size_t lines_with(const std::string& level, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& line : LogCapture::instance().lines())
        if (line.level == level && line.message.find(needle) != std::string::npos) ++n;
    return n;
}

struct FaultCase {
    const char* label;
    Fault fault;
    const char* cause;  // SQLite's text for the failure
};

// One table: each fault, the same alerts, the same outcomes. Alerts A and B are
// delivered once each while nothing can be written; B2 (B's donation under a new
// id) is stopped by the duplicate lock read from memory; a second copy of A is a
// real duplicate. Once writes work, every row, claim and outcome is in the
// database in arrival order, with one WARN, one notification and one INFO line.
// While the claims wait, the delivered alerts are in the claim journal, so a
// kill before the rows follow does not deliver them again at the next start;
// the journal is gone once every write is made.
TEST(StorageFaults, DeliveryGoesOnFromMemoryAndTheRowsFollowInOrder) {
    ASSERT_TRUE(faultvfs::install());
    const FaultCase cases[] = {
        {"full disk", Fault::full, "database or disk is full"},
        {"I/O error", Fault::io_error, "disk I/O error"},
        {"foreign write lock", Fault::busy, "database is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RelayHarness h;
        if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
        const std::string receiver = quorvane::util::random_uuid_text();
        auto ctx = h.context(receiver, /*duplicate_lock=*/true);
        Donation a{.nickname = "Ala", .message = "pierwsza"};
        Donation b{.nickname = "Ola", .message = "druga"};
        Donation b2 = b;
        b2.id = quorvane::util::random_uuid_text();
        const std::string sid_a = a.id.substr(0, 8), sid_b2 = b2.id.substr(0, 8);
        const std::string warn = "Nie można zapisać bazy danych: " + std::string(c.cause);
        const std::size_t warns = lines_with("WARN", warn), infos = lines_with("INFO", "uzupełniono zapis 3 alertów");
        const std::size_t duplicates = lines_with("INFO", "Pominięto duplikat");
        const std::size_t notes = FakeNotificationBus::instance().call_count();
        {
            faultvfs::ScopedFault fault(c.fault);
            for (const Donation* d : {&a, &b, &b2, &a}) h.handle(payload_of(receiver, *d), ctx);
            auto tips = h.tips();
            ASSERT_EQ(tips.size(), 2u);
            EXPECT_EQ(tips[0]["user"]["username"], "Ala");
            EXPECT_EQ(tips[1]["user"]["username"], "Ola");
            EXPECT_FALSE(h.row(a.id)) << "nothing could be written yet";
            EXPECT_GT(h.ledger.claims->size(), 0u) << "the waiting writes hold their alerts";
            // A lock is told once it has lasted a moment; a full disk or an I/O error at once.
            ASSERT_TRUE(qvtest::wait_until(
                [&] {
                    LogCapture::instance().sync();
                    return lines_with("WARN", warn) > warns;
                },
                10s));
            EXPECT_EQ(journaled_ids(h, Kind::claim), (std::vector<std::string>{a.id, b.id, b2.id}));  // B2 claimed, then locked
            EXPECT_EQ(journaled_ids(h, Kind::delivered), (std::vector<std::string>{a.id, b.id}));
        }
        ASSERT_TRUE(qvtest::wait_until([&] { return h.ledger.claims->size() == 0; }, 30s));
        EXPECT_TRUE(h.journaled().empty());
        EXPECT_EQ(h.se.request_count(), 2u);

        auto row_a = h.row(a.id), row_b = h.row(b.id), row_b2 = h.row(b2.id);
        ASSERT_TRUE(row_a && row_b && row_b2);
        EXPECT_TRUE(row_a->received_se);
        EXPECT_TRUE(row_b->received_se);
        EXPECT_EQ(row_b2->error, "duplicate_locked");
        EXPECT_LE(row_a->received_at, row_b->received_at);
        EXPECT_LE(row_b->received_at, row_b2->received_at);
        auto claim_a = h.dedup_row(a.id), claim_b2 = h.dedup_row(b2.id);
        ASSERT_TRUE(claim_a && claim_b2);
        EXPECT_EQ(claim_a->state, "delivered");
        EXPECT_TRUE(claim_a->fingerprint);
        EXPECT_EQ(claim_b2->state, "delivered");
        EXPECT_EQ(h.ledger.claims->size(), 0u) << "memory holds nothing the store shows";

        // The claims are let go as their writes are made; the episode's last
        // line follows once the journal is emptied.
        EXPECT_TRUE(qvtest::wait_until(
            [&] {
                LogCapture::instance().sync();
                return lines_with("INFO", "uzupełniono zapis 3 alertów") > infos;
            },
            10s));
        EXPECT_EQ(lines_with("WARN", warn), warns + 1);
        EXPECT_EQ(lines_with("INFO", "uzupełniono zapis 3 alertów"), infos + 1);
        EXPECT_EQ(lines_with("INFO", "Pominięto duplikat"), duplicates + 1);
        EXPECT_EQ(lines_with("INFO", "Pominięto duplikat alertu " + sid_a), 1u);
        EXPECT_EQ(lines_with("WARN", "Zablokowano powtórzony donate " + sid_b2), 1u);
        if (h.notifications) {
            auto calls = FakeNotificationBus::instance().calls();
            std::vector<std::string> errors;
            for (std::size_t i = notes; i < calls.size(); ++i)
                if (calls[i].summary == "Błąd Quorvane") errors.push_back(calls[i].body);
            EXPECT_EQ(errors, std::vector<std::string>{warn + ". Alerty są przekazywane dalej."});
        }

        // Tipply's next copy, once the rows are written, is still a duplicate.
        h.handle(payload_of(receiver, a), ctx);
        EXPECT_EQ(h.se.request_count(), 2u);
    }
}

// At an orderly stop, the alerts whose writes the database still refuses
// are counted in one line: they wait in the journal for the next start.
TEST(StorageFaults, StopCountsTheAlertsWaitingInTheJournal) {
    ASSERT_TRUE(faultvfs::install());
    RelayHarness h;
    if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
    const std::string receiver = quorvane::util::random_uuid_text();
    auto ctx = h.context(receiver);
    Donation a{.nickname = "Ala", .amount = 1250};
    faultvfs::ScopedFault fault(Fault::full);
    h.handle(payload_of(receiver, a), ctx);
    EXPECT_EQ(h.se.request_count(), 1u);
    EXPECT_EQ(h.ledger.writes->flush_and_report(), 1u);
    // The claim is still unwritten: the journal keeps it for the next start.
    EXPECT_EQ(journaled_ids(h, Kind::claim), std::vector<std::string>{a.id});
    EXPECT_EQ(journaled_ids(h, Kind::delivered), std::vector<std::string>{a.id});
    LogCapture::instance().sync();
    EXPECT_EQ(lines_with("WARN", "Zamknięcie programu: 1 alertów czeka w pliku delivery.sqlite3-pending na zapis"),
              1u);
    EXPECT_EQ(lines_with("ERROR", "Niezapisany alert " + a.id), 0u) << "it is recorded, in the journal";
}

// How far an alert got before the stop.
enum class Reached {
    tipped,     // its tip was accepted
    queued,     // stored, waiting in its relay's backlog, never claimed
    in_flight,  // claimed, its tip on its way
};

enum class Stop {
    kill,                 // the process ends at once (SIGKILL, a crash, a power cut)
    kill_nul_in_journal,  // ... and a zero byte lands in the first record's message text
    kill_glued_journal,   // ... and the first claim record loses its last 10 bytes, newline included
    kill_after_catch_up,  // ... after the database took the waiting writes, before the journal was emptied
    ctrl_c,               // the orderly stop (Ctrl+C, SIGTERM) while the fault lasts
    start_under_fault,    // a kill, then a start while the database still takes no writes
};

struct StopCase {
    const char* label;
    Fault fault;
    Stop stop;
    std::vector<Reached> alerts;
};

// One table of stop moments: alerts reach a stage while the database takes no
// writes, the program stops, the fault ends, the program starts again, and
// then the feed sends a copy of every alert, as it does on a repeat. Over both
// runs each alert is tipped once, or, cut off with its tip in flight, never
// again and reported "interrupted" once; every alert has its row; the journal
// ends empty.
TEST(StorageFaults, AStopAtAnyMomentNeitherDoublesNorLosesAnAlert) {
    ASSERT_TRUE(faultvfs::install());
    using R = Reached;
    const StopCase cases[] = {
        {"killed after the tips", Fault::full, Stop::kill, {R::tipped, R::tipped}},
        {"killed with alerts queued and a tip in flight", Fault::full, Stop::kill, {R::tipped, R::queued, R::in_flight}},
        {"killed after the catch-up commit", Fault::full, Stop::kill_after_catch_up, {R::tipped, R::queued, R::tipped}},
        {"killed, a zero byte in the journal", Fault::full, Stop::kill_nul_in_journal,
         {R::tipped, R::queued, R::tipped}},
        {"killed, a claim glued to the next record", Fault::full, Stop::kill_glued_journal,
         {R::tipped, R::tipped, R::in_flight}},
        {"killed, started while the disk is still full", Fault::full, Stop::start_under_fault,
         {R::tipped, R::queued, R::in_flight}},
        {"Ctrl+C under a foreign write lock", Fault::busy, Stop::ctrl_c, {R::tipped, R::queued, R::in_flight}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RelayHarness h;
        if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
        const std::string receiver = quorvane::util::random_uuid_text();
        const std::vector<quorvane::config::RelayConfig> relays = {[&] {
            quorvane::config::RelayConfig relay;
            relay.receiver_id = receiver;
            return relay;
        }()};
        std::vector<Donation> donations(c.alerts.size());
        std::size_t in_flight = 0;
        for (std::size_t i = 0; i < donations.size(); ++i) {
            donations[i].nickname = "Widz" + std::to_string(i) + c.label[0];
            donations[i].amount = 500 + static_cast<std::int64_t>(i);
            if (c.alerts[i] == R::in_flight) ++in_flight;
        }
        const std::string reported = fmt::format("{} przerwanych w trakcie wysyłki", in_flight);
        const std::size_t reports_before = lines_with("WARN", "Oznaczono jako");
        const std::size_t reported_before = lines_with("WARN", reported);

        auto start = [&] {
            h.restart_ledger();
            auto ctx = h.context(receiver);
            auto outcome = quorvane::services::recover_unfinished(h.dedup, h.messages, h.ledger, relays, false);
            for (auto& alert : outcome.to_deliver[0]) h.runtime.run(quorvane::services::deliver_alert(alert, ctx));
            return outcome;
        };
        auto send_copies = [&] {
            auto ctx = h.context(receiver);
            for (const Donation& d : donations) h.handle(payload_of(receiver, d), ctx);
        };

        faultvfs::ScopedFault fault(c.fault);
        {
            auto ctx = h.context(receiver);
            for (std::size_t i = 0; i < donations.size(); ++i) {
                if (c.alerts[i] == R::tipped) {
                    h.handle(payload_of(receiver, donations[i]), ctx);
                    continue;
                }
                auto alerts = quorvane::services::take_in_alerts({payload_of(receiver, donations[i])}, ctx.config,
                                                                 ctx.test_alerts, *ctx.ledger.writes);
                ASSERT_EQ(alerts.size(), 1u);
                if (c.alerts[i] == R::in_flight)
                    h.ledger.writes->write(quorvane::storage::PendingWrite::about(Kind::claim, alerts.front()));
            }
        }
        EXPECT_FALSE(h.row(donations[0].id)) << "nothing could be written yet";

        switch (c.stop) {
        case Stop::kill: break;
        case Stop::kill_nul_in_journal:
        case Stop::kill_glued_journal: {
            h.ledger = {};
            std::string bytes = qvtest::read_file(h.journal_path());
            if (c.stop == Stop::kill_nul_in_journal) {
                bytes[bytes.find("\"message\":\"") + 12] = '\0';
            } else {
                const std::size_t claim = bytes.find("{\"kind\":\"claim\"");
                const std::size_t end = bytes.find('\n', claim) + 1;
                bytes.erase(end - 10, 10);
            }
            qvtest::write_file(h.journal_path(), bytes);
            break;
        }
        case Stop::ctrl_c: {
            const auto began = std::chrono::steady_clock::now();
            EXPECT_EQ(h.ledger.writes->flush_and_report(), donations.size());
            // Never a wait for the lock: a generous bound for a loaded machine.
            EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
            break;
        }
        case Stop::kill_after_catch_up: {
            const auto copy = h.dir / "journal-at-the-kill";
            std::filesystem::copy_file(h.journal_path(), copy);
            fault.clear();
            ASSERT_TRUE(qvtest::wait_until([&] { return h.ledger.claims->size() == 0; }, 30s));
            h.ledger = {};
            std::filesystem::copy_file(copy, h.journal_path(), std::filesystem::copy_options::overwrite_existing);
            break;
        }
        case Stop::start_under_fault: {
            auto outcome = start();
            EXPECT_FALSE(outcome.written);
            EXPECT_EQ(outcome.interrupted, in_flight);
            LogCapture::instance().sync();
            EXPECT_EQ(lines_with("ERROR", "Nie udało się zapisać wyników odzyskiwania"), 1u);
            EXPECT_EQ(lines_with("WARN", "Oznaczono jako"), reports_before + (in_flight > 0 ? 1 : 0))
                << "reported in the run that makes the marks, though they wait";
            send_copies();  // while the marks still wait: memory keeps the copies out
            fault.clear();
            ASSERT_TRUE(qvtest::wait_until([&] { return h.ledger.claims->size() == 0; }, 30s));
            break;
        }
        }
        h.ledger = {};
        fault.clear();
        start();
        send_copies();

        for (std::size_t i = 0; i < donations.size(); ++i) {
            SCOPED_TRACE(donations[i].nickname);
            std::size_t tips = 0;
            for (const auto& tip : h.tips())
                if (tip["user"]["username"] == donations[i].nickname) ++tips;
            auto row = h.row(donations[i].id);
            ASSERT_TRUE(row) << "every alert that reached the program has its row";
            if (c.alerts[i] == R::in_flight) {
                EXPECT_EQ(tips, 0u);
                EXPECT_EQ(row->error, "interrupted");
            } else {
                EXPECT_EQ(tips, 1u);
                EXPECT_TRUE(row->received_se);
            }
        }
        EXPECT_TRUE(h.journaled().empty());
        LogCapture::instance().sync();
        const std::size_t reports = lines_with("WARN", "Oznaczono jako") - reports_before;
        EXPECT_EQ(reports, in_flight > 0 ? 1u : 0u);
        if (in_flight > 0) {
            EXPECT_EQ(lines_with("WARN", reported), reported_before + 1);
        }
    }
}

// Room for the journal is taken ahead: on a full disk it keeps taking the
// waiting writes until its reserve is spent; then one ERROR line and one
// notification say that arriving alerts are recorded nowhere from then on,
// the journal takes nothing about them (it stays a run of whole alerts), and
// their tips wait: a tip with no record of it would go out again after a
// stop. A stop then counts the journaled alerts in one line and names those
// recorded nowhere, and the next start with the feed's copies tips every
// alert once.
TEST(StorageFaults, TheJournalsReserveOutlastsAFullDisk) {
    ASSERT_TRUE(faultvfs::install());
    RelayHarness h;
    if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
    constexpr std::size_t kReserve = 8 * 1024;
    h.restart_ledger(kReserve, kReserve);  // the disk has no room beyond the reserve
    const std::string receiver = quorvane::util::random_uuid_text();
    auto ctx = h.context(receiver, /*duplicate_lock=*/false);
    const std::size_t notes = FakeNotificationBus::instance().call_count();
    const std::string spent = "Od teraz nadchodzące alerty nie są nigdzie zapisywane";
    const std::size_t errors = lines_with("ERROR", spent);
    const std::size_t waits = lines_with("ERROR", "czeka z wysyłką");

    faultvfs::ScopedFault fault(Fault::full);
    std::vector<Donation> donations(12);
    // Delivered one after another, as a relay's backlog does, until one waits.
    std::optional<std::future<void>> waiting;
    std::size_t delivered = 0;
    for (; delivered < donations.size(); ++delivered) {
        auto delivery = boost::asio::co_spawn(h.runtime.context(),
                                              take_in_and_deliver(payload_of(receiver, donations[delivered]), ctx),
                                              boost::asio::use_future);
        ASSERT_TRUE(qvtest::wait_until(
            [&] {
                LogCapture::instance().sync();
                return delivery.wait_for(0s) == std::future_status::ready ||
                       lines_with("ERROR", "czeka z wysyłką") > waits;
            },
            30s));
        if (delivery.wait_for(0s) != std::future_status::ready) {
            waiting = std::move(delivery);
            break;
        }
    }
    ASSERT_TRUE(waiting) << "the reserve outlasted every alert";
    for (std::size_t i = delivered + 1; i < donations.size(); ++i)
        quorvane::services::take_in_alerts({payload_of(receiver, donations[i])}, ctx.config, ctx.test_alerts,
                                           *ctx.ledger.writes);
    EXPECT_EQ(h.se.request_count(), delivered) << "no tip goes out without a record of it";

    // The first alerts are whole in the journal; nothing of the others is.
    const auto stored = journaled_ids(h, Kind::message);
    ASSERT_GE(stored.size(), 2u);
    ASSERT_LT(stored.size(), donations.size());
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], donations[i].id);
    for (Kind kind : {Kind::claim, Kind::delivered}) EXPECT_EQ(journaled_ids(h, kind), stored);
    EXPECT_EQ(delivered, stored.size());
    LogCapture::instance().sync();
    EXPECT_EQ(lines_with("ERROR", spent), errors + 1);
    if (h.notifications) {
        auto calls = FakeNotificationBus::instance().calls();
        std::size_t told = 0;
        for (std::size_t i = notes; i < calls.size(); ++i)
            if (calls[i].body.find("nie są nigdzie zapisywane") != std::string::npos) ++told;
        EXPECT_EQ(told, 1u);
    }

    // Stopped while the disk is still full: the waiting tip is never sent.
    EXPECT_EQ(h.ledger.writes->flush_and_report(), donations.size());
    ASSERT_EQ(waiting->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(h.se.request_count(), delivered);
    LogCapture::instance().sync();
    const std::size_t nowhere = donations.size() - stored.size();
    EXPECT_EQ(lines_with("WARN", fmt::format("Zamknięcie programu: {} alertów czeka w pliku", stored.size())), 1u);
    EXPECT_EQ(lines_with("ERROR", fmt::format("Zamknięcie programu: {} alertów nie zapisano ani w bazie danych",
                                              nowhere)),
              1u);
    for (std::size_t i = 0; i < donations.size(); ++i)
        EXPECT_EQ(lines_with("ERROR", "Niezapisany alert " + donations[i].id), i < stored.size() ? 0u : 1u) << i;

    // The next start, with room on the disk, writes every journaled alert, and
    // the feed's copies tip each of the others once.
    fault.clear();
    h.restart_ledger(kReserve, kReserve);
    quorvane::config::RelayConfig relay;
    relay.receiver_id = receiver;
    auto outcome = quorvane::services::recover_unfinished(h.dedup, h.messages, h.ledger, {relay}, false);
    EXPECT_TRUE(outcome.written);
    EXPECT_EQ(outcome.interrupted, 0u);
    EXPECT_TRUE(h.journaled().empty());
    auto copies = h.context(receiver, /*duplicate_lock=*/false);
    for (const Donation& d : donations) h.handle(payload_of(receiver, d), copies);
    EXPECT_EQ(h.se.request_count(), donations.size()) << "one tip per alert over both runs";
    for (const Donation& d : donations) {
        auto row = h.row(d.id);
        EXPECT_TRUE(row && row->received_se) << d.id;
    }
}

}  // namespace
