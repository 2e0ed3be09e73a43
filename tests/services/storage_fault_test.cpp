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
#include <gtest/gtest.h>

#include "services/faulty_vfs.h"
#include "services/relay_harness.h"
#include "storage/claim_journal.h"

namespace {

using namespace relaytest;
using namespace std::chrono_literals;
using faultvfs::Fault;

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
        const auto journal = quorvane::storage::claim_journal_path(h.dir.path());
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
            EXPECT_GT(h.ledger.writes->waiting(), 0u);
            auto journaled = quorvane::storage::read_claims(journal);
            ASSERT_TRUE(journaled);
            EXPECT_EQ(*journaled, (std::vector<std::string>{a.id, b.id, b2.id}));  // B2 was claimed, then locked
        }
        ASSERT_TRUE(qvtest::wait_until([&] { return h.ledger.writes->waiting() == 0; }, 30s));
        EXPECT_FALSE(std::filesystem::exists(journal));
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

        LogCapture::instance().sync();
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

// At an orderly stop, writes the database still refuses are named in the last
// log lines: id, nickname, amount and whether the tip went out.
TEST(StorageFaults, StopNamesTheAlertsStillUnwritten) {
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
    EXPECT_EQ(quorvane::storage::read_claims(quorvane::storage::claim_journal_path(h.dir.path())).value(),
              std::vector<std::string>{a.id});
    LogCapture::instance().sync();
    EXPECT_EQ(lines_with("ERROR", "Zamknięcie programu: nie zapisano w bazie danych 1 alertów."), 1u);
    EXPECT_EQ(lines_with("ERROR", "Niezapisany alert " + a.id + ": Ala, 12.50 PLN, przekazany do StreamElements."), 1u);
}

}  // namespace
