#include "storage/deduplication.h"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "storage/store_common.h"
#include "util/log.h"
#include "util/time.h"

namespace quorvane::storage {

struct DedupStore::State : StoreState {
    using StoreState::StoreState;
};

namespace {

constexpr const char* kLogTarget = "quorvane::storage::deduplication";

constexpr const char* kSchemaBatch =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS delivered_alerts (alert_id TEXT PRIMARY KEY, delivered_at TEXT NOT NULL, "
    "state TEXT NOT NULL DEFAULT 'delivered', claimed_at TEXT, donation_fingerprint TEXT);"
    // The duplicate lock reads the newest fingerprint for every alert: a partial
    // index holding exactly the rows that query can return, in its order, makes
    // it one index seek instead of a scan and sort of the whole table. Its
    // condition must stay term for term the WHERE of kLastDeliveredFingerprintSql,
    // or SQLite will not use it. IF NOT EXISTS: a file written before the index
    // existed gets it on open and is otherwise unchanged.
    "CREATE INDEX IF NOT EXISTS delivered_alerts_last_fingerprint ON delivered_alerts "
    "(delivered_at, donation_fingerprint) WHERE state = 'delivered' AND donation_fingerprint IS NOT NULL;"
    // The start-up purge removes rows by age, whatever their state: without an
    // index of its own it reads the whole table at every start. IF NOT EXISTS,
    // as above.
    "CREATE INDEX IF NOT EXISTS delivered_alerts_delivered_at ON delivered_alerts (delivered_at);";

// What the claim found for an alert id.
struct ExistingClaim {
    std::string state;
    std::optional<std::string> claimed_at;
};

DbResult<std::optional<ExistingClaim>> find_claim(Connection& connection, std::string_view alert_id) {
    auto statement = connection.prepare("SELECT state, claimed_at FROM delivered_alerts WHERE alert_id = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind(1, alert_id); !bound) return bound.error();
    auto row = statement->step();
    if (!row) return row.error();
    if (!*row) return std::optional<ExistingClaim>{};
    ExistingClaim claim;
    if (statement->column_type(0) != ColumnType::text) return detail::invalid_column_type(*statement, 0);
    claim.state = statement->column_text(0);
    switch (statement->column_type(1)) {
    case ColumnType::null: break;
    case ColumnType::text: claim.claimed_at = statement->column_text(1); break;
    default: return detail::invalid_column_type(*statement, 1);
    }
    return std::optional<ExistingClaim>{std::move(claim)};
}

// Whether a claim may take the id: no row, or a pending one whose claim is
// older than the window (or has no time).
bool claimable(const std::optional<ExistingClaim>& existing, const std::string& stale_text) {
    if (!existing) return true;
    if (existing->state == "delivered") return false;
    return !(existing->claimed_at && *existing->claimed_at >= stale_text);
}

DbResult<void> run(Connection& connection, std::string_view sql,
                   std::initializer_list<std::string_view> texts) {
    auto done = detail::run_statement(connection, sql, texts);
    if (!done) return done.error();
    return {};
}

DbResult<DedupStore::EntryState> read_entry_state(Connection& connection, std::string_view alert_id) {
    using EntryState = DedupStore::EntryState;
    auto statement = connection.prepare(
        "SELECT state, donation_fingerprint IS NOT NULL FROM delivered_alerts WHERE alert_id = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind(1, alert_id); !bound) return bound.error();
    auto row = statement->step();
    if (!row) return row.error();
    if (!*row) return EntryState::none;
    if (statement->column_type(0) != ColumnType::text) return detail::invalid_column_type(*statement, 0);
    if (statement->column_text(0) != "delivered") return EntryState::pending;
    return statement->column_int64(1) != 0 ? EntryState::delivered_with_fingerprint : EntryState::delivered;
}

}  // namespace

const std::filesystem::path& DedupStore::path() const {
    return state_->path;
}

DbResult<DedupStore> open_dedup_store(const std::filesystem::path& data_dir, Clock clock,
                                      std::optional<DbError>* write_trouble) {
    const auto db_path = data_dir / kDatabaseFileName;
    auto connection = detail::open_store_connection(db_path, kSchemaBatch, write_trouble);
    if (!connection) return connection.error();
    return DedupStore(std::make_shared<DedupStore::State>(db_path, detail::clock_or_system(std::move(clock)),
                                                          std::move(*connection)));
}

DbResult<bool> DedupStore::claim_alert(std::string_view alert_id) {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    const auto now = state.clock();
    const std::string now_text = util::timestamp_text(now);
    const std::string stale_text = util::timestamp_text(now - kClaimWindow);

    // IMMEDIATE takes the write lock before the read, so the check and the
    // claim are one step under it. The program's own connections cannot come
    // between them (they share the mutex held here); another program's lock is
    // met here, at BEGIN, as a plain busy before anything is read (no waiting:
    // kWriteBusyWait), and the caller decides from reads instead. A deferred
    // start would read first and meet that writer only at its own first
    // write, as a busy snapshot once the writer had committed since the read.
    auto transaction = Transaction::begin(state.connection, "BEGIN IMMEDIATE");
    if (!transaction) return transaction.error();

    auto existing = find_claim(state.connection, alert_id);
    if (!existing) return existing.error();  // the transaction rolls back on return

    if (!*existing) {
        auto inserted = run(state.connection,
                            "INSERT INTO delivered_alerts (alert_id, delivered_at, state, claimed_at) "
                            "VALUES (?1, ?2, 'pending', ?2)",
                            {alert_id, now_text});
        if (!inserted) return inserted.error();
        if (auto committed = transaction->commit(); !committed) return committed.error();
        return true;
    }
    if (!claimable(*existing, stale_text)) return false;

    auto taken = run(state.connection,
                     "UPDATE delivered_alerts SET state = 'pending', claimed_at = ?1, delivered_at = ?1 "
                     "WHERE alert_id = ?2",
                     {now_text, alert_id});
    if (!taken) return taken.error();
    if (auto committed = transaction->commit(); !committed) return committed.error();
    return true;
}

DbResult<bool> DedupStore::peek_claim(std::string_view alert_id) {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    const std::string stale_text = util::timestamp_text(state.clock() - kClaimWindow);
    auto existing = find_claim(state.connection, alert_id);
    if (!existing) return existing.error();
    return claimable(*existing, stale_text);
}

DbResult<void> DedupStore::record_claim(std::string_view alert_id) {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    const std::string now_text = util::timestamp_text(state.clock());
    return run(state.connection, detail::kRecordClaimSql, {alert_id, now_text});
}

DbResult<std::int64_t> DedupStore::release_claim(std::string_view alert_id) {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    return detail::run_statement(state.connection, detail::kReleaseClaimSql, {alert_id});
}

DbResult<void> DedupStore::mark_delivered(std::string_view alert_id, const std::optional<std::string>& fingerprint) {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    return detail::mark_delivered(state.connection, alert_id, util::timestamp_text(state.clock()), fingerprint);
}

DbResult<DedupStore::EntryState> DedupStore::entry_state(std::string_view alert_id) {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    return read_entry_state(state.connection, alert_id);
}

DbResult<std::vector<DedupStore::EntryState>> DedupStore::entry_states(const std::vector<std::string_view>& alert_ids) {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    auto transaction = Transaction::begin(state.connection, "BEGIN DEFERRED");
    if (!transaction) return transaction.error();
    std::vector<EntryState> states;
    states.reserve(alert_ids.size());
    for (std::string_view id : alert_ids) {
        auto entry = read_entry_state(state.connection, id);
        if (!entry) return entry.error();
        states.push_back(*entry);
    }
    if (auto done = transaction->commit(); !done) return done.error();
    return states;
}

DbResult<std::optional<std::string>> DedupStore::last_delivered_fingerprint() {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    auto statement = state.connection.prepare(kLastDeliveredFingerprintSql);
    if (!statement) return statement.error();
    auto row = statement->step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::string>{};
    if (statement->column_type(0) != ColumnType::text) return detail::invalid_column_type(*statement, 0);
    return std::optional<std::string>{statement->column_text(0)};
}

std::int64_t DedupStore::purge_delivered_before(std::int64_t days) {
    State& state = *state_;
    std::int64_t removed = 0;
    {
        std::lock_guard lock(state.process_wide_mutex);
        // A cutoff outside the representable time range removes nothing: no
        // stored time stamp lies before it (a huge `days`), and a wrapped
        // cutoff must never turn into "now" or into the far future.
        if (days == std::numeric_limits<std::int64_t>::min()) return 0;
        const auto cutoff = util::add_days(state.clock(), -days);
        if (!cutoff) return 0;
        const std::string cutoff_text = util::timestamp_text(*cutoff);
        auto statement = state.connection.prepare(kPurgeDeliveredBeforeSql);
        if (!statement) return 0;
        if (auto bound = statement->bind(1, std::string_view(cutoff_text)); !bound) return 0;
        auto done = statement->execute();
        if (!done) return 0;
        removed = *done;
    }
    if (removed > 0) QV_INFO(kLogTarget, "Usunięto {} starych wpisów deduplikacji.", removed);
    return removed;
}

}  // namespace quorvane::storage
