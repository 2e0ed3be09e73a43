// Every state a stop can leave the write journal in. A run records a relay's
// writes while another program holds the database's write lock, so each of
// them goes to the journal; then, for every cut of the journal's bytes (a
// power loss mid-append) and for a damaged byte in each record, the program
// starts as the core starts, its relay delivers what the start hands back, and
// Tipply's copy of every alert arrives. Whatever the state: no alert is tipped
// twice by the program itself, an alert never claimed is tipped once, nothing
// readable is lost, the start's report counts the interrupted rows the
// database shows, and a second start changes nothing and reports nothing.
#include "services/recovery.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/relay_harness.h"
#include "storage/pending_write.h"
#include "storage/stores.h"
#include "storage/write_journal.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
namespace storage = quorvane::storage;
namespace services = quorvane::services;
using namespace relaytest;
using quorvane::domain::Alert;
using storage::PendingWrite;
using Kind = PendingWrite::Kind;

constexpr std::int64_t kDedupDays = 30;
// The journal's room in these runs and starts: the core's logic on a smaller
// file, since every start reads it whole.
constexpr std::size_t kRoom = 16 * 1024;
constexpr std::string_view kReportLine = "Oznaczono jako \"interrupted\"";
// What the journal keeps free behind its records for the line of an emptying.
constexpr std::size_t kEmptyingRoom = 32;

// A scratch folder on a memory file system when there is one: every state
// starts on a database and a journal of its own.
class ScratchDir {
public:
    ScratchDir() {
        const fs::path shm = "/dev/shm";
        std::string pattern = (::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path()) / "qv-crash-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    fs::path operator/(const std::string& name) const { return path_ / name; }
    bool made() const { return !path_.empty(); }

private:
    fs::path path_;
};

// ---------------------------------------------------------------------------
// The database, as another program sees it.

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Db open_db(const fs::path& path) {
    sqlite3* raw = nullptr;
    (void)sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db db(raw);
    if (db) sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

using DbRow = std::vector<std::optional<std::string>>;

// The rows of a statement, its parameter (when given) bound as text.
std::vector<DbRow> query(sqlite3* db, const std::string& sql, const std::string& param = {}) {
    std::vector<DbRow> rows;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return rows;
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    if (!param.empty()) sqlite3_bind_text(raw, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(raw) == SQLITE_ROW) {
        DbRow& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(raw); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
            row.push_back(text ? std::optional<std::string>(text) : std::nullopt);
        }
    }
    return rows;
}

// Every row of every table.
std::string snapshot(sqlite3* db) {
    std::string text;
    for (const DbRow& table : query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        text += *table[0] + ":\n";
        for (const DbRow& row : query(db, "SELECT * FROM \"" + *table[0] + "\" ORDER BY 1")) {
            for (const auto& field : row) text += field.value_or("NULL") + "|";
            text += "\n";
        }
    }
    return text;
}

// Another program's write lock: a connection of its own in BEGIN IMMEDIATE.
struct ForeignWriteLock {
    explicit ForeignWriteLock(const fs::path& db_path)
        : db(open_db(db_path)), held(db && sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {}
    Db db;
    bool held;
};

// How an alert ends in the database.
struct AlertEnd {
    bool has_row = false;
    bool sent = false;
    std::optional<std::string> error;
    std::string claim;  // its de-duplication state, empty when none

    bool settled() const { return has_row && (sent || error == storage::kInterruptedError); }
    std::string text() const {
        const std::string row = !has_row ? "no row" : sent ? "row sent" : "row error " + error.value_or("none");
        return row + ", claim " + (claim.empty() ? "none" : claim);
    }
};

AlertEnd alert_end(sqlite3* db, const std::string& id) {
    AlertEnd end;
    const auto rows = query(db, "SELECT received_se, error FROM messages WHERE message_id = ?1", id);
    if (!rows.empty()) {
        end.has_row = true;
        end.sent = rows[0][0] == "1";
        end.error = rows[0][1];
    }
    const auto claims = query(db, "SELECT state FROM delivered_alerts WHERE alert_id = ?1", id);
    if (!claims.empty()) end.claim = claims[0][0].value_or("");
    return end;
}

// ---------------------------------------------------------------------------
// The recorded run.

enum AlertName { kA, kB, kC, kD, kAlertCount };
constexpr std::array<const char*, kAlertCount> kLetters = {"A", "B", "C", "D"};

// What the program knows of an alert's tip.
enum class Tip {
    none,       // none sent
    in_flight,  // sent once its claim was synced: StreamElements may take it
    failed,     // refused
    accepted,
};
using Tips = std::array<Tip, kAlertCount>;

struct ScriptLine {
    Kind kind;
    AlertName alert;
    bool resend = false;  // the panel's re-send, not the relay
};

// A relay's writes: A delivered, B failed, C's tip in flight at the stop, D
// stored and never claimed; meanwhile the panel's re-send of B is accepted.
const std::vector<ScriptLine> kScript = {
    {Kind::message, kA}, {Kind::claim, kA},  {Kind::delivered, kA}, {Kind::message, kB},       {Kind::claim, kB},
    {Kind::failed, kB},  {Kind::message, kC}, {Kind::message, kD},  {Kind::claim, kC},         {Kind::claim, kB, true},
    {Kind::resent, kB},
};

// The answer that leads to a write is known before it is made; the tip goes
// out once the claim's write returns.
void learn_before(const ScriptLine& line, Tips& tips) {
    if (line.kind == Kind::delivered || line.kind == Kind::resent) tips[line.alert] = Tip::accepted;
    if (line.kind == Kind::failed) tips[line.alert] = Tip::failed;
}
void act_after(const ScriptLine& line, Tips& tips) {
    if (line.kind == Kind::claim) tips[line.alert] = Tip::in_flight;
}

// One write of the run and the journal's used length around it.
struct Step {
    ScriptLine line;
    std::size_t begin = 0;
    std::size_t end = 0;  // equal to begin when the journal refused the write
    bool journaled() const { return end > begin; }
    std::string name() const {
        return fmt::format("{} {}{}", storage::effect_of(line.kind).name, kLetters[line.alert],
                           line.resend ? " (re-send)" : "");
    }
};

struct Recording {
    std::string label;
    std::string journal;  // up to its last record
    std::vector<Step> steps;
};

std::size_t used_length(const fs::path& journal) {
    const std::string bytes = qvtest::read_file(journal);
    const std::size_t last = bytes.find_last_not_of('\0');
    return last == std::string::npos ? 0 : last + 1;
}

// The script on a copy of the base database under a foreign write lock, so
// every write is journaled (or refused, once the journal's room is spent);
// the run then ends as by a kill.
void record_run(const fs::path& base_db, const fs::path& dir, const std::array<Alert, kAlertCount>& alerts,
                std::size_t size_limit, Recording& out) {
    fs::create_directories(dir);
    fs::copy_file(base_db, dir / storage::kDatabaseFileName);
    const fs::path journal_path = storage::write_journal_path(dir);
    auto stores = storage::open_stores(dir, kDedupDays);
    ASSERT_TRUE(stores.has_value());
    const ForeignWriteLock lock(dir / storage::kDatabaseFileName);
    ASSERT_TRUE(lock.held);
    auto journal = storage::WriteJournal::open(journal_path, std::min(kRoom, size_limit), size_limit);
    ASSERT_TRUE(journal.has_value());
    auto ledger = services::make_delivery_ledger(false, stores->messages, std::move(*journal));
    for (const ScriptLine& line : kScript) {
        Step step{line, used_length(journal_path)};
        const Alert& alert = alerts[line.alert];
        if (line.kind == Kind::message) {
            ledger.writes->write(PendingWrite::message(alert, std::nullopt));
        } else if (line.kind == Kind::claim && line.resend) {
            ASSERT_TRUE(ledger.writes->write_if_waiting(PendingWrite::about(Kind::claim, alert)));
        } else if (line.kind == Kind::claim) {
            // The relay's claim while writes wait: decided from a read, journaled before the tip.
            ASSERT_FALSE(ledger.writes->decide_now([&] { return stores->dedup.claim_alert(alert.id); }));
            const auto free = stores->dedup.peek_claim(alert.id);
            ASSERT_TRUE(free && *free);
            ledger.writes->write(PendingWrite::about(Kind::claim, alert));
        } else {
            const std::string text = line.kind == Kind::delivered ? quorvane::domain::build_fingerprint(alert)
                                     : line.kind == Kind::failed  ? "delivery_failed"
                                                                  : "";
            ledger.writes->write(PendingWrite::about(line.kind, alert, text));
        }
        step.end = used_length(journal_path);
        out.steps.push_back(step);
    }
    ledger = {};  // the kill: what waits stays in the journal
    out.journal = qvtest::read_file(journal_path).substr(0, out.steps.back().end);
}

// ---------------------------------------------------------------------------
// The states.

struct CrashState {
    std::string name;
    const Recording* run = nullptr;
    std::string journal;  // up to its last record
    std::size_t cut = 0;  // the journal's used length at the stop
    std::optional<std::size_t> touched;  // the step whose record is cut off or damaged
    bool damaged = false;
};

// Where to cut into a record: after its first byte, its kind, its id, half of
// it, all but its newline; or after every byte.
std::set<std::size_t> cuts_in(std::string_view record, bool every_byte) {
    std::set<std::size_t> cuts = {1, record.size() / 2, record.size() - 1};
    for (std::string_view key : {std::string_view(R"("kind":")"), std::string_view(R"("id":")")})
        cuts.insert(record.find('"', record.find(key) + key.size()) + 1);
    for (std::size_t at = 1; every_byte && at < record.size(); ++at) cuts.insert(at);
    return cuts;
}

// A byte inside the kind's name, inside a text (the message's, else the
// nickname), and the newline that ends the record.
std::vector<std::pair<const char*, std::size_t>> damages_in(std::string_view record) {
    const std::size_t message = record.find(R"("message":")");
    const std::size_t text = message != std::string_view::npos ? message + 11 : record.find(R"("nickname":")") + 12;
    return {{"kind", record.find(R"("kind":")") + 9}, {"text", text + 2}, {"newline", record.size() - 1}};
}

void add_states(const Recording& run, bool every_byte_of_last, std::vector<CrashState>& states) {
    const auto& steps = run.steps;
    std::map<std::size_t, std::string> boundaries = {{0, "before any record"}};
    for (const Step& step : steps)
        if (step.journaled()) boundaries[step.end] = "after \"" + step.name() + "\"";
    for (const auto& [cut, where] : boundaries)
        states.push_back({fmt::format("{}: stopped {} ({} bytes)", run.label, where, cut), &run,
                          run.journal.substr(0, cut), cut, std::nullopt, false});
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].journaled()) continue;
        const std::string_view record = std::string_view(run.journal).substr(steps[i].begin, steps[i].end - steps[i].begin);
        for (std::size_t cut : cuts_in(record, every_byte_of_last && steps[i].end == run.journal.size()))
            states.push_back({fmt::format("{}: power loss in \"{}\" after {} of its {} bytes", run.label,
                                          steps[i].name(), cut, record.size()),
                              &run, run.journal.substr(0, steps[i].begin + cut), steps[i].begin + cut, i, false});
        for (const auto& [where, at] : damages_in(record)) {
            for (char byte : {'\0', '\xff'}) {
                CrashState state{fmt::format("{}: a {} byte in the {} of \"{}\"", run.label,
                                             byte == '\0' ? "zero" : "garbage (0xFF)", where, steps[i].name()),
                                 &run, run.journal, run.journal.size(), i, true};
                state.journal[steps[i].begin + at] = byte;
                states.push_back(std::move(state));
            }
        }
    }
}

// What a start owes an alert, from what the program may have done before the
// stop: over every moment of the run that leaves the journal as the state
// holds it (between two writes, once the answer leading to the next write is
// known, during the append the state cuts off; after the last write for a
// damaged journal).
struct Duty {
    bool maybe_tipped = false;   // StreamElements may have taken a tip: never tipped again
    bool deliverable = false;    // surely no tip out and no record that may be a claim: tipped once
    bool exempt = false;         // its tip went out with nothing of it journaled (named at the stop only)
    bool row_readable = false;   // its message record is whole and undamaged
    bool sent_readable = false;  // a delivered or re-sent record of it is whole and undamaged
};

std::array<Duty, kAlertCount> duties_of(const CrashState& state) {
    const auto& steps = state.run->steps;
    std::vector<Tips> moments;
    Tips tips;
    tips.fill(Tip::none);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Tips knowing = tips;
        learn_before(steps[i].line, knowing);
        const bool at_start = !state.damaged && steps[i].begin == state.cut;
        if (at_start) moments.push_back(tips);
        if (at_start || (!state.damaged && state.touched == i)) moments.push_back(knowing);
        tips = knowing;
        act_after(steps[i].line, tips);
    }
    if (state.damaged || state.cut == state.run->journal.size()) moments.push_back(tips);

    std::array<Duty, kAlertCount> duties;
    for (int alert = 0; alert < kAlertCount; ++alert) {
        Duty& duty = duties[alert];
        bool open_record = false, journaled = false, claimed = false;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            if (step.line.alert != alert) continue;
            const Kind kind = step.line.kind;
            const bool touched = state.touched == i;
            const bool whole = step.journaled() && step.end <= state.cut && !touched;
            journaled = journaled || step.journaled();
            claimed = claimed || kind == Kind::claim;
            open_record = open_record || (touched && kind != Kind::message);
            duty.row_readable = duty.row_readable || (whole && kind == Kind::message);
            duty.sent_readable = duty.sent_readable || (whole && (kind == Kind::delivered || kind == Kind::resent));
        }
        for (const Tips& moment : moments)
            duty.maybe_tipped = duty.maybe_tipped || moment[alert] == Tip::in_flight || moment[alert] == Tip::accepted;
        duty.deliverable = !duty.maybe_tipped && !open_record;
        duty.exempt = claimed && !journaled;
    }
    return duties;
}

// ---------------------------------------------------------------------------
// The starts.

// What a start leaves running, made as the core's main routine makes it.
struct Started {
    storage::Stores stores;
    services::DeliveryLedger ledger;
    services::RecoveryOutcome outcome;
};

std::optional<Started> start_as_core(const fs::path& dir, const std::vector<quorvane::config::RelayConfig>& relays,
                                     std::vector<std::string>& violations) {
    auto stores = storage::open_stores(dir, kDedupDays);
    auto journal = storage::WriteJournal::open(storage::write_journal_path(dir), kRoom);
    if (!stores || !journal) {
        violations.push_back("the database or the journal did not open");
        return std::nullopt;
    }
    auto ledger = services::make_delivery_ledger(false, stores->messages, std::move(*journal));
    if (stores->write_trouble) ledger.writes->begin_in_trouble(*stores->write_trouble);
    auto outcome = services::recover_unfinished(stores->dedup, stores->messages, ledger, relays, false);
    return Started{std::move(*stores), std::move(ledger), std::move(outcome)};
}

// The interrupted claims plus the never-sent alerts a report line counts.
std::optional<std::size_t> reported_total(const std::string& message) {
    std::size_t at = message.find("przekaże:"), total = 0;
    for (int number = 0; number < 2; ++number) {
        at = message.find_first_of("0123456789", at);
        if (at == std::string::npos) return std::nullopt;
        const std::size_t end = message.find_first_not_of("0123456789", at);
        total += std::stoul(message.substr(at, end - at));
        at = end;
    }
    return total;
}

TEST(CrashStates, EveryJournalStateStartsWithoutDoublingOrLosingAnAlert) {
    const ScratchDir scratch;
    ASSERT_TRUE(scratch.made());
    qvtest::LogCapture log(quorvane::log::Level::warn);
    const std::string receiver = quorvane::util::random_uuid_text();
    quorvane::config::RelayConfig relay;
    relay.receiver_id = receiver;
    relay.websocket_url = "ws://127.0.0.1:9/";
    relay.duplicate_lock = false;  // only the claim keeps a copy out
    relay.se_channel_id = "kanal";
    relay.se_jwt_token = "token";
    relay.fallback_email = "alerts@box.pl";
    relay.retries = 1;
    const std::vector<quorvane::config::RelayConfig> relays = {relay};

    // The tips are told apart by the donors' nicknames.
    const std::array<Donation, kAlertCount> donations = {
        Donation{.nickname = "Ala", .message = "Pierwsza wplata", .amount = 1000},
        Donation{.nickname = "Bartek", .message = "Druga wplata", .amount = 2000},
        Donation{.nickname = "Celina", .message = "Trzecia wplata", .amount = 3000},
        Donation{.nickname = "Darek", .message = "Czwarta wplata", .amount = 4000},
    };
    std::array<Alert, kAlertCount> alerts;
    for (int i = 0; i < kAlertCount; ++i)
        alerts[i] = std::get<Alert>(quorvane::domain::validate_alert(payload_of(receiver, donations[i]), receiver));

    // The database before the runs: its schema, nothing else.
    const fs::path base_db = scratch / "base" / storage::kDatabaseFileName;
    ASSERT_TRUE(storage::open_stores(base_db.parent_path(), kDedupDays).has_value());
    ASSERT_FALSE(fs::exists(base_db.string() + "-wal"));

    // A run with room to spare, and one whose room ends halfway into where
    // B's claim goes: B's message fits, its claim does not.
    Recording roomy{"room to spare", {}, {}}, spent{"room spent after B's message", {}, {}};
    record_run(base_db, scratch / "roomy", alerts, std::numeric_limits<std::size_t>::max(), roomy);
    ASSERT_FALSE(HasFatalFailure());
    const Step& claim_b = roomy.steps[4];
    ASSERT_EQ(claim_b.name(), "claim B");
    record_run(base_db, scratch / "spent", alerts, claim_b.begin + kEmptyingRoom + (claim_b.end - claim_b.begin) / 2, spent);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<CrashState> states;
    add_states(roomy, /*every_byte_of_last=*/true, states);
    add_states(spent, /*every_byte_of_last=*/false, states);

    // StreamElements, counting the tips by the donor's nickname.
    std::mutex tips_mutex;  // guards tips_by_nickname
    std::map<std::string, std::size_t> tips_by_nickname;
    FakeHttpServer se;
    se.set_handler([&](const RecordedRequest& request) {
        const std::string nickname = json::parse(request.body)["user"]["username"];
        std::lock_guard lock(tips_mutex);
        ++tips_by_nickname[nickname];
        return CannedResponse{};
    });
    auto tips_now = [&] {
        std::array<std::size_t, kAlertCount> tips{};
        std::lock_guard lock(tips_mutex);
        for (int a = 0; a < kAlertCount; ++a) tips[a] = tips_by_nickname[donations[a].nickname];
        return tips;
    };
    Runtime runtime;
    const auto rules = storage::make_rule_store(scratch / "macros.json", {});
    const auto test_alerts = services::make_test_alerts_flag(false);
    const auto client = quorvane::clients::new_streamelements_client(
        relay.se_channel_id, relay.se_jwt_token, relay.fallback_email, std::chrono::seconds(10), 1,
        quorvane::net::Endpoint{se.base_url(), "127.0.0.1", std::nullopt}, quorvane::net::builtin_trust_policy());

    std::vector<std::vector<std::string>> violations(states.size());
    std::vector<std::size_t> interrupted_rows(states.size());
    const fs::path dir = scratch / "state";
    const fs::path db_path = dir / storage::kDatabaseFileName;
    for (std::size_t n = 0; n < states.size(); ++n) {
        const CrashState& state = states[n];
        auto& found = violations[n];
        const auto duties = duties_of(state);
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(base_db, db_path);
        qvtest::write_file(storage::write_journal_path(dir), state.journal + std::string(kRoom, '\0'));
        const auto tips_before = tips_now();

        // The start, the relay's deliveries and Tipply's copies. The log
        // lines are told apart by the markers.
        QV_WARN("test", "crash-state {} first", n);
        auto first = start_as_core(dir, relays, found);
        QV_WARN("test", "crash-state {} run", n);
        if (!first) continue;
        const Db db = open_db(db_path);
        {
            for (int a = 0; a < kAlertCount; ++a) {
                const AlertEnd end = alert_end(db.get(), alerts[a].id);
                if (duties[a].row_readable && !end.has_row)
                    found.push_back(fmt::format("{}: its whole message record left no row", kLetters[a]));
                if (duties[a].sent_readable && !(end.sent && end.claim == "delivered"))
                    found.push_back(fmt::format("{}: its whole delivery record left {}", kLetters[a], end.text()));
            }
            const auto counted = query(db.get(), "SELECT COUNT(*) FROM messages WHERE error = 'interrupted'");
            interrupted_rows[n] = counted.empty() ? 0 : std::stoul(counted[0][0].value_or("0"));
            services::RelayContext ctx{relay,  rules, first->stores.dedup, client, std::nullopt, test_alerts,
                                       false, {},    first->ledger,       std::nullopt};
            for (const auto& list : first->outcome.to_deliver)
                for (const Alert& alert : list) runtime.run(services::deliver_alert(alert, ctx));
            for (const Donation& d : donations) runtime.run(take_in_and_deliver(payload_of(receiver, d), ctx));
        }
        first.reset();

        const std::string before_second = snapshot(db.get());
        QV_WARN("test", "crash-state {} second", n);
        auto second = start_as_core(dir, relays, found);
        QV_WARN("test", "crash-state {} done", n);
        if (second) {
            for (const auto& list : second->outcome.to_deliver)
                if (!list.empty()) found.push_back("the second start hands alerts back again");
            second.reset();
            if (snapshot(db.get()) != before_second) found.push_back("the second start changed the database");
        }

        auto tips = tips_now();
        for (int a = 0; a < kAlertCount; ++a) tips[a] -= tips_before[a];
        for (int a = 0; a < kAlertCount; ++a) {
            const Duty& duty = duties[a];
            const AlertEnd end = alert_end(db.get(), alerts[a].id);
            const bool delivered = end.claim == "delivered" && end.settled();
            if (duty.exempt) continue;
            if (duty.maybe_tipped && tips[a] > 0)
                found.push_back(fmt::format("{}: its tip may have gone out before the stop; tipped {} more time(s)",
                                            kLetters[a], tips[a]));
            if (duty.deliverable && tips[a] != 1)
                found.push_back(fmt::format("{}: never claimed (or released); tipped {} time(s) after the stop",
                                            kLetters[a], tips[a]));
            if (!duty.deliverable && tips[a] > 1)
                found.push_back(fmt::format("{}: tipped {} times after the stop", kLetters[a], tips[a]));
            if (!duty.deliverable && !delivered)
                found.push_back(fmt::format("{}: {}, it ends with {}", kLetters[a],
                                            duty.maybe_tipped ? "its tip may have gone out"
                                                              : "a damaged record of it may be a claim",
                                            end.text()));
        }
    }

    // The report lines of each start, between its markers.
    std::map<std::pair<std::size_t, std::string>, std::vector<std::string>> reports;
    std::pair<std::size_t, std::string> section;
    for (const auto& line : log.lines()) {
        if (line.message.starts_with("crash-state ")) {
            const std::size_t space = line.message.find(' ', 12);
            section = {std::stoul(line.message.substr(12, space - 12)), line.message.substr(space + 1)};
        } else if (line.level == "WARN" && line.message.find(kReportLine) != std::string::npos) {
            reports[section].push_back(line.message);
        }
    }

    std::size_t failing = 0;
    for (std::size_t n = 0; n < states.size(); ++n) {
        auto& found = violations[n];
        const auto& first = reports[{n, "first"}];
        const std::size_t rows = interrupted_rows[n];
        if (log.active() && first.size() != (rows > 0 ? 1u : 0u)) {
            found.push_back(fmt::format("the start made {} report line(s); the database shows {} interrupted row(s)",
                                        first.size(), rows));
        } else if (log.active() && !first.empty() && reported_total(first[0]) != rows) {
            found.push_back(fmt::format("the start reported {} interrupted; the database shows {}",
                                        reported_total(first[0]).value_or(0), rows));
        }
        if (!reports[{n, "second"}].empty()) found.push_back("the second start reported again");
        if (found.empty()) continue;
        ++failing;
        std::string text;
        for (const std::string& violation : found) text += "\n  - " + violation;
        ADD_FAILURE() << states[n].name << text;
    }
    if (!log.active()) std::fprintf(stderr, "another logger owns the log: the reports were not checked\n");
    std::fprintf(stderr, "%zu crash states, %zu failing\n", states.size(), failing);
}

}  // namespace
