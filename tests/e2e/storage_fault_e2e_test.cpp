// The whole program with a database that takes no writes for a while and with
// the panel's re-send: a real foreign write lock (a second connection holding
// BEGIN IMMEDIATE past the busy timeout) while alerts arrive through the real
// Socket.IO 2 feed, and re-sends of an alert that waits in the backlog or is
// being delivered, against the local HTTPS tips fake.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "e2e/relay_e2e_fixture.h"
#include "storage/write_journal.h"
#include "util/uuid.h"

namespace qve2e {
namespace {

json alert_payload(const std::string& id, const std::string& nickname) {
    // The tips fake finds the alert by the first UUID in the tip's message.
    return json{{"receiver_id", kReceiverId}, {"id", id},       {"amount", 500},
                {"nickname", nickname},      {"message", "alert " + id}, {"test", false}};
}

class StorageFaultE2eTest : public RelayE2eTest {
protected:
    // Tips the fake took, by alert id in arrival order.
    std::vector<std::string> accepted_ids() {
        std::vector<std::string> ids;
        auto reply = http_exchange(plain_port_, "GET", "/control/accepted");
        if (reply.status != 200) return ids;
        const json parsed = json::parse(reply.body);
        for (const auto& entry : parsed.at("accepted"))
            if (entry.at("id").is_string()) ids.push_back(entry.at("id").get<std::string>());
        return ids;
    }
    std::size_t tips_for(const std::string& id) {
        auto ids = accepted_ids();
        return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
    }
    HttpReply resend(const std::string& id) {
        return http_exchange(options_.api_port, "POST", "/api/post/resend", json{{"id", id}}.dump());
    }
    // Every id has its row, sent, and its claim delivered.
    bool all_sent_and_delivered(const std::vector<std::string>& ids) {
        auto rows = read_outcomes(db_path());
        if (!rows) return false;
        for (const auto& id : ids) {
            auto row = rows->find(id);
            if (row == rows->end() || !row->second.received_se || row->second.claim != "delivered") return false;
        }
        return true;
    }
    // Another connection holding the database's write lock (BEGIN IMMEDIATE).
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> lock_database() {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
        sqlite3_busy_timeout(other.get(), 5000);
        EXPECT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        return other;
    }
    // The journal's records (the text up to its last byte that is not zero).
    std::string journal_records() {
        std::ifstream in(quorvane::storage::write_journal_path(db_path().parent_path()), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto last = bytes.find_last_not_of('\0');
        return last == std::string::npos ? std::string() : bytes.substr(0, last + 1);
    }
    static std::string delivered_record(const std::string& id) {
        return R"({"kind":"delivered","id":")" + id + R"(")";
    }
    void faults(const json& plan) { ASSERT_EQ(http_exchange(plain_port_, "POST", "/control/faults", plan.dump()).status, 200); }
    void release(const std::string& id) {
        ASSERT_EQ(http_exchange(plain_port_, "POST", "/control/release", json{{"id", id}}.dump()).status, 200);
    }
};

// Another program holds the database's write lock longer than the busy timeout
// while alerts arrive: every alert is delivered once, in order, and its row,
// claim and outcome are in the database once the lock is gone. Meanwhile the
// status, the message lists (the long poll too) and the panel answer at once,
// from what the database held before the lock: the relays' writes wait for
// the lock (each for the whole busy timeout), the API's reads never do.
TEST_F(StorageFaultE2eTest, ForeignWriteLockDelaysTheRowsButNoTipNorTheApi) {
    StartOptions options;
    options.api_port = qvtest::free_port();
    start(options);
    const std::string before = quorvane::util::random_uuid_text();
    std::vector<std::string> ids = {before};
    ASSERT_EQ(emit(alert_payload(before, "Przed")), 1);
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            auto rows = read_outcomes(db_path());
            return rows && rows->count(before) && rows->at(before).received_se &&
                   rows->at(before).claim == "delivered";
        },
        kStepLimit))
        << diagnostics();

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
    sqlite3_busy_timeout(other.get(), 5000);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto locked_at = std::chrono::steady_clock::now();

    for (int i = 0; i < 5; ++i) {
        ids.push_back(quorvane::util::random_uuid_text());
        ASSERT_EQ(emit(alert_payload(ids.back(), "Donor" + std::to_string(i))), 1);
        std::this_thread::sleep_for(300ms);
    }
    // Delivered while the lock is still held.
    ASSERT_TRUE(qvtest::wait_until([&] { return accepted_ids().size() >= ids.size(); }, kStepLimit)) << diagnostics();

    // Until past the busy timeout of 5 s: generous bounds (a slow machine, a
    // sanitizer build); a read through the relays' connection takes seconds.
    struct Probe {
        std::string target;
        std::string shows;  // a part of the expected reply
    };
    const std::string row = R"("id":")" + before + '"';
    const Probe probes[] = {
        {"/api/get/status", R"("messages":1,)"},
        {"/api/get/messages?limit=10", "[{" + row},
        {"/api/get/messages/latest", "{" + row},
        {"/api/get/messages/latest?wait=1&since=none&timeout=5", "{" + row},
        {"/", "<html"},
    };
    constexpr auto kReplyLimit = 2s;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < locked_at + 8s) {
        for (const auto& probe : probes) {
            const auto asked = std::chrono::steady_clock::now();
            const HttpReply reply = http_exchange(options.api_port, "GET", probe.target);
            const auto took = std::chrono::steady_clock::now() - asked;
            ASSERT_EQ(reply.status, 200) << probe.target << "\n" << reply.body;
            EXPECT_NE(reply.body.find(probe.shows), std::string::npos) << probe.target << "\n" << reply.body;
            ASSERT_LT(took, kReplyLimit) << probe.target << " in round " << rounds;
        }
        ++rounds;
    }
    EXPECT_GT(rounds, 1);
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    other.reset();

    EXPECT_EQ(accepted_ids(), ids);
    ASSERT_TRUE(qvtest::wait_until([&] { return all_sent_and_delivered(ids); }, kStepLimit))
        << diagnostics();
    ASSERT_TRUE(wait_log("[Storage] Zapis bazy danych znów działa; uzupełniono zapis 5 alertów.", 1, kStepLimit))
        << diagnostics();
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "WARN [Storage] Nie można zapisać bazy danych: database is locked."), 1u) << log;
    EXPECT_EQ(count_of(log, "Pominięto duplikat"), 0u) << log;
    expect_orderly_stop();
}

// Alerts tipped while another program holds the write lock, then a SIGKILL:
// the journal carries their rows and outcomes to the next start, so Tipply's
// copies of them after it are duplicates (one tip per alert over both runs)
// and every row ends sent. A Ctrl+C under the lock then ends the core without
// waiting on the busy timeout.
TEST_F(StorageFaultE2eTest, KillUnderForeignLockThenRestartTipsEveryAlertOnce) {
    start();
    auto other = lock_database();
    std::vector<json> alerts;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(quorvane::util::random_uuid_text());
        alerts.push_back(alert_payload(ids.back(), "Donor" + std::to_string(i)));
        ASSERT_EQ(emit(alerts.back()), 1);
    }
    // Each outcome is journaled before its line is logged.
    for (const auto& id : ids)
        ASSERT_TRUE(wait_log("[StreamElements] Alert " + id.substr(0, 8) + " został przekazany.", 1, kStepLimit))
            << diagnostics();
    for (const auto& id : ids) EXPECT_EQ(count_of(journal_records(), delivered_record(id)), 1u) << journal_records();
    kill_core();
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    other.reset();

    restart_core();
    for (const auto& alert : alerts) ASSERT_EQ(emit(alert), 1);
    for (const auto& id : ids)
        ASSERT_TRUE(wait_log("INFO [Tipply] Pominięto duplikat alertu " + id.substr(0, 8) + ".", 1, kStepLimit))
            << diagnostics();
    for (const auto& id : ids) EXPECT_EQ(tips_for(id), 1u) << id;
    EXPECT_EQ(accepted_ids().size(), ids.size());
    auto rows = read_outcomes(db_path());
    ASSERT_TRUE(rows.has_value());
    for (const auto& id : ids) {
        auto row = rows->find(id);
        ASSERT_NE(row, rows->end()) << id;
        EXPECT_TRUE(row->second.received_se) << id;
        EXPECT_EQ(row->second.error, std::nullopt) << id;
        EXPECT_EQ(row->second.claim, "delivered") << id;
    }
    EXPECT_EQ(journal_records(), "");

    // Ctrl+C while a write waits on the lock: the old stop sat out the busy
    // timeout (5 s) at least once; the bound is generous for a stop that never waits.
    other = lock_database();
    const std::string late = quorvane::util::random_uuid_text();
    ASSERT_EQ(emit(alert_payload(late, "Późny")), 1);
    ASSERT_TRUE(wait_log("[StreamElements] Alert " + late.substr(0, 8) + " został przekazany.", 1, kStepLimit))
        << diagnostics();
    core_->signal(SIGINT);
    auto stopped = core_->wait(5s);
    ASSERT_TRUE(stopped.has_value()) << "still running 5 s after Ctrl+C\n" << diagnostics();
    EXPECT_EQ(stopped->exit_code, 0) << diagnostics();
    EXPECT_EQ(count_of(journal_records(), delivered_record(late)), 1u) << journal_records();
}

// A stop in the first second of another program's lock: the first write that
// meets the lock gives up within its short first attempt and the alerts that
// arrive meanwhile are journaled at once, so neither Ctrl+C-like SIGTERM nor a
// SIGKILL loses one. After the restart (lock gone) Tipply's copies are
// duplicates and every alert has its row: sent, or "interrupted" for a tip
// that was on its way at the stop (never sent again).
TEST_F(StorageFaultE2eTest, AStopInALocksFirstSecondLosesNoAlert) {
    start();
    struct Round {
        int signal;
        std::chrono::milliseconds after;  // from the lock to the signal
    };
    const Round rounds[] = {{SIGTERM, 500ms}, {SIGKILL, 1000ms}};
    std::vector<json> all;
    std::vector<std::string> ids;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        auto other = lock_database();
        const auto locked_at = std::chrono::steady_clock::now();
        for (int i = 0; std::chrono::steady_clock::now() < locked_at + round.after - 100ms; ++i) {
            ids.push_back(quorvane::util::random_uuid_text());
            all.push_back(alert_payload(ids.back(), "Widz" + std::to_string(ids.size())));
            ASSERT_EQ(emit(all.back()), 1);
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_until(locked_at + round.after);
        core_->signal(round.signal);
        auto stopped = core_->wait(kStepLimit);
        ASSERT_TRUE(stopped.has_value()) << diagnostics();
        if (round.signal == SIGTERM) {
            EXPECT_EQ(stopped->exit_code, 0) << diagnostics();
            EXPECT_EQ(count_of(log_text(), "Niezapisany alert"), 0u) << "every alert is in the journal\n"
                                                                      << diagnostics();
        }
        ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        other.reset();
        restart_core();
    }
    const std::size_t copies_from = log_text().size();
    for (const auto& alert : all) ASSERT_EQ(emit(alert), 1);
    // Every alert has its row and a delivered claim: sent, or "interrupted"
    // when the stop came while its tip was on its way (never sent again).
    std::optional<std::map<std::string, StoredOutcome>> rows;
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            rows = read_outcomes(db_path());
            if (!rows) return false;
            for (const auto& id : ids) {
                auto row = rows->find(id);
                if (row == rows->end() || row->second.claim != "delivered") return false;
                if (!row->second.received_se && row->second.error != "interrupted") return false;
            }
            return true;
        },
        kStepLimit))
        << diagnostics();
    // Every copy is settled: a duplicate, or (an alert that reached the feed
    // only as the stop began) its first delivery.
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            const std::string log = log_text().substr(copies_from);
            for (const auto& id : ids) {
                const std::string sid = id.substr(0, 8);
                if (log.find("Pominięto duplikat alertu " + sid) == std::string::npos &&
                    log.find("Alert " + sid + " został przekazany") == std::string::npos)
                    return false;
            }
            return true;
        },
        kStepLimit))
        << diagnostics();
    std::size_t interrupted = 0;
    for (const auto& id : ids) {
        if (rows->at(id).received_se) {
            EXPECT_EQ(tips_for(id), 1u) << id;
        } else {
            ++interrupted;
            EXPECT_LE(tips_for(id), 1u) << id;
        }
    }
    EXPECT_LE(interrupted, std::size(rounds)) << "at most the tip on its way at each stop";
    expect_orderly_stop();
}

// One program per data folder: a second core started on it ends at once with
// status 1 and says why, while the first goes on relaying (once per alert,
// also under a lock). A start while another program holds the write lock runs:
// it joins the feed and tips what arrives; the rows follow once the lock is gone.
TEST_F(StorageFaultE2eTest, OneCorePerDataFolderAndAStartUnderALockRuns) {
    StartOptions options;
    options.api_port = qvtest::free_port();
    start(options);

    auto first = std::move(core_);
    StartOptions second = options;
    second.api_port = qvtest::free_port();
    start_core(second);
    auto refused = core_->wait(kStepLimit);
    ASSERT_TRUE(refused.has_value()) << "the second core keeps running\n" << diagnostics();
    EXPECT_EQ(refused->exit_code, 1);
    const std::string folder = (dir_ / "xdg" / "quorvane").string();
    EXPECT_NE(refused->err.find("Folder danych " + folder + " jest używany przez inny działający Quorvane-core"),
              std::string::npos)
        << refused->err;
    EXPECT_NE(log_text().find("ERROR [Program] Folder danych " + folder), std::string::npos) << log_text();
    core_ = std::move(first);

    auto other = lock_database();
    const std::string during = quorvane::util::random_uuid_text();
    ASSERT_EQ(emit(alert_payload(during, "Podczas")), 1);
    ASSERT_TRUE(wait_log("[StreamElements] Alert " + during.substr(0, 8) + " został przekazany.", 1, kStepLimit))
        << diagnostics();
    expect_orderly_stop();

    // Started while the lock is still held.
    const std::size_t warned = count_of(log_text(), "WARN [Storage] Nie można zapisać bazy danych: database is locked");
    restart_core();
    EXPECT_EQ(count_of(log_text(), "WARN [Storage] Nie można zapisać bazy danych: database is locked"), warned + 1);
    const std::string after = quorvane::util::random_uuid_text();
    ASSERT_EQ(emit(alert_payload(after, "Potem")), 1);
    ASSERT_TRUE(wait_log("[StreamElements] Alert " + after.substr(0, 8) + " został przekazany.", 1, kStepLimit))
        << diagnostics();
    auto rows_under_lock = read_outcomes(db_path());
    ASSERT_TRUE(rows_under_lock.has_value());
    EXPECT_EQ(rows_under_lock->count(after), 0u) << "no row while the lock is held";
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    other.reset();
    ASSERT_TRUE(qvtest::wait_until([&] { return all_sent_and_delivered({during, after}); }, kStepLimit))
        << diagnostics();
    for (const auto& id : {during, after}) ASSERT_EQ(emit(alert_payload(id, "Kopia")), 1);
    ASSERT_TRUE(wait_log("Pominięto duplikat", 2, kStepLimit)) << diagnostics();
    EXPECT_EQ(tips_for(during), 1u);
    EXPECT_EQ(tips_for(after), 1u);
    EXPECT_EQ(journal_records(), "");
    expect_orderly_stop();

    // A lock that cannot be taken for any other reason is no licence to run unlocked.
    const auto lock_file = dir_ / "xdg" / "quorvane" / "delivery.sqlite3-lock";
    std::filesystem::remove(lock_file);
    std::filesystem::create_directory(lock_file);
    start_core(options);
    auto unlocked = core_->wait(kStepLimit);
    ASSERT_TRUE(unlocked.has_value()) << "the core runs without its lock\n" << diagnostics();
    EXPECT_EQ(unlocked->exit_code, 1);
    EXPECT_NE(unlocked->err.find("Nie można zablokować folderu danych " + folder + ": "), std::string::npos)
        << unlocked->err;
}

// Re-sending an alert that waits in the backlog sends it once (the relay then
// finds it delivered); re-sending one whose delivery is in progress is refused
// with 409 and sends nothing.
TEST_F(StorageFaultE2eTest, ResendNeverDoublesAnAlertInFlight) {
    StartOptions options;
    options.api_port = qvtest::free_port();
    start(options);
    const std::string held = quorvane::util::random_uuid_text(), queued = quorvane::util::random_uuid_text();
    const std::string busy = quorvane::util::random_uuid_text();
    faults(json{{"hold_ids", {held, busy}}});

    ASSERT_EQ(emit(alert_payload(held, "Trzymany")), 1);
    ASSERT_TRUE(wait_log("[Tipply] Nowy alert " + held.substr(0, 8), 1, kStepLimit)) << diagnostics();
    ASSERT_EQ(emit(alert_payload(queued, "Czekający")), 1);
    ASSERT_TRUE(qvtest::wait_until([&] { return stored_message(queued).has_value(); }, kStepLimit));

    HttpReply sent = resend(queued);
    EXPECT_EQ(sent.status, 200) << sent.body;
    release(held);
    ASSERT_TRUE(wait_log("INFO [Tipply] Pominięto duplikat alertu " + queued.substr(0, 8) + ".", 1, kStepLimit))
        << diagnostics();
    EXPECT_EQ(tips_for(queued), 1u);
    EXPECT_EQ(tips_for(held), 1u);

    ASSERT_EQ(emit(alert_payload(busy, "Wysyłany")), 1);
    ASSERT_TRUE(wait_log("[Tipply] Nowy alert " + busy.substr(0, 8), 1, kStepLimit)) << diagnostics();
    HttpReply refused = resend(busy);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"error":"in_progress"})");
    release(busy);
    ASSERT_TRUE(wait_log("[StreamElements] Alert " + busy.substr(0, 8) + " został przekazany.", 1, kStepLimit))
        << diagnostics();
    EXPECT_EQ(tips_for(busy), 1u);
    expect_orderly_stop();
}

}  // namespace
}  // namespace qve2e
