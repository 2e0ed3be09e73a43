#pragma once
// The de-duplication store: which alert ids a relay has taken up (claimed,
// state "pending") or delivered (state "delivered"), and the fingerprint of
// delivered donations for the duplicate lock, in the table `delivered_alerts`
// of `delivery.sqlite3`.
//
// `DedupStore` is a reference-counted handle: copies share one SQLite
// connection; the connection closes with the last copy. Every store
// connection of the process is guarded by one mutex (store_common.h), so the
// program's own connections never wait for each other's locks.
// Every operation locks the mutex for its whole duration (a claim for its
// whole transaction), so any thread may call any operation on any copy.
// Database failures come back as `DbError` values with SQLite's text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/messages.h"  // Clock, kDatabaseFileName
#include "storage/sqlite.h"

namespace quorvane::storage {

// How long a pending claim keeps an alert id from other relays.
inline constexpr std::chrono::seconds kClaimWindow{300};

// The statement of `last_delivered_fingerprint`, visible for query-plan checks.
inline constexpr std::string_view kLastDeliveredFingerprintSql =
    "SELECT donation_fingerprint FROM delivered_alerts WHERE state = 'delivered' AND "
    "donation_fingerprint IS NOT NULL ORDER BY delivered_at DESC LIMIT 1";

// The statement of `purge_delivered_before` (?1: the cutoff), visible for query-plan checks.
inline constexpr std::string_view kPurgeDeliveredBeforeSql = "DELETE FROM delivered_alerts WHERE delivered_at < ?1";

class DedupStore {
public:
    // The database file this store works on.
    const std::filesystem::path& path() const;

    // Takes up an alert id before delivery. True when this call claimed it: the
    // id was unknown, or its pending claim is older than kClaimWindow (or has no
    // time) and is taken over. False when the id is delivered or another claim
    // younger than kClaimWindow holds it. The transaction starts with BEGIN
    // IMMEDIATE: a write lock held by another program fails it at once as busy
    // (kWriteBusyWait), and the caller decides from reads instead.
    DbResult<bool> claim_alert(std::string_view alert_id);

    // The answer claim_alert would give now, without writing: true when the id
    // is unknown or its pending claim is stale. For deciding while the database
    // cannot be written (reads go on working through a full disk or a foreign
    // write lock).
    DbResult<bool> peek_claim(std::string_view alert_id);

    // Writes a claim decided elsewhere (see peek_claim): the id becomes pending
    // now unless it is delivered. Safe to repeat.
    DbResult<void> record_claim(std::string_view alert_id);

    // Removes a pending claim after a failed delivery; a delivered row stays.
    // Returns the number of rows removed.
    DbResult<std::int64_t> release_claim(std::string_view alert_id);

    // Records a delivery (or a duplicate-lock block): inserts or updates the row
    // as delivered now. Without a fingerprint a stored fingerprint is kept.
    DbResult<void> mark_delivered(std::string_view alert_id, const std::optional<std::string>& fingerprint);

    // What the store holds for one alert id: nothing, a pending claim, or a
    // delivered row (with or without a fingerprint).
    enum class EntryState { none, pending, delivered, delivered_with_fingerprint };
    DbResult<EntryState> entry_state(std::string_view alert_id);
    // The same for many ids, in their order, read in one read transaction (the
    // file is locked once, not once per id).
    DbResult<std::vector<EntryState>> entry_states(const std::vector<std::string_view>& alert_ids);

    // The fingerprint of the most recently delivered row that has one.
    DbResult<std::optional<std::string>> last_delivered_fingerprint();

    // Removes rows (of both states) whose `delivered_at` is older than `days`
    // days before now and logs INFO "Usunięto {} starych wpisów deduplikacji."
    // when some were removed. A cutoff before the earliest representable time
    // (a huge `days`) removes nothing; a negative `days` puts the cutoff in the
    // future. Returns the number removed; a database failure is dropped (0).
    std::int64_t purge_delivered_before(std::int64_t days);

    struct State;

private:
    friend DbResult<DedupStore> open_dedup_store(const std::filesystem::path&, Clock, std::optional<DbError>*);
    explicit DedupStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Opens the de-duplication store on data_dir / kDatabaseFileName: creates the
// directory with its missing parents (a failure there is ignored; opening then
// reports it), opens a connection and runs the schema batch (WAL journal, busy
// timeout, CREATE TABLE IF NOT EXISTS delivered_alerts). A file that is no
// SQLite database, or whose `delivered_alerts` or `messages` table lacks a
// column the stores use, fails before anything is written to it. `clock`
// defaults to the system clock.
// A write the file refuses for now is an error, unless `write_trouble` is
// given (see detail::open_store_connection).
DbResult<DedupStore> open_dedup_store(const std::filesystem::path& data_dir, Clock clock = {},
                                  std::optional<DbError>* write_trouble = nullptr);

}  // namespace quorvane::storage
