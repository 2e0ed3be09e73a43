#pragma once
// Pieces shared by the two database stores; not for use outside src/storage.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "storage/messages.h"
#include "storage/sqlite.h"

namespace quorvane::storage {

// The one mutex under which every store connection of the process is used.
// The program's own connections then never wait for each other inside
// SQLite: a write that finds the file locked meets another program's lock,
// and fails at once (kWriteBusyWait) instead of queueing behind our own.
std::mutex& store_connections_mutex();

// What a database store holds: its file, clock and one connection.
struct StoreState {
    StoreState(std::filesystem::path path, Clock clock, Connection connection)
        : path(std::move(path)), clock(std::move(clock)), connection(std::move(connection)) {}

    std::filesystem::path path;
    Clock clock;
    // The one mutex of every store connection of the process
    // (store_connections_mutex), not this store's own: guards `connection`,
    // held for each whole operation (a transaction's whole span).
    std::mutex& process_wide_mutex = store_connections_mutex();
    Connection connection;
};

struct MessageStore::State : StoreState {
    using StoreState::StoreState;
};

}  // namespace quorvane::storage

namespace quorvane::storage::detail {

// The de-duplication writes, shared by DedupStore and the writes of
// MessageStore::apply. ?1 the alert id, ?2 the time.
// A claim decided elsewhere: pending now, unless delivered.
inline constexpr std::string_view kRecordClaimSql =
    "INSERT INTO delivered_alerts (alert_id, delivered_at, state, claimed_at) VALUES (?1, ?2, 'pending', ?2) "
    "ON CONFLICT(alert_id) DO UPDATE SET state = 'pending', claimed_at = excluded.claimed_at, "
    "delivered_at = excluded.delivered_at WHERE delivered_alerts.state <> 'delivered'";
// Delivered now, with fingerprint ?3; without one a stored fingerprint is kept.
inline constexpr std::string_view kMarkDeliveredSql =
    "INSERT INTO delivered_alerts (alert_id, delivered_at, state, claimed_at, donation_fingerprint) "
    "VALUES (?1, ?2, 'delivered', NULL, ?3) ON CONFLICT(alert_id) DO UPDATE SET "
    "delivered_at = excluded.delivered_at, state = 'delivered', claimed_at = NULL, "
    "donation_fingerprint = COALESCE(excluded.donation_fingerprint, delivered_alerts.donation_fingerprint)";
// The message row's outcome and e-mail address.
inline constexpr std::string_view kSetEmailSql = "UPDATE messages SET email = ?1 WHERE message_id = ?2";
inline constexpr std::string_view kMarkSentSql =
    "UPDATE messages SET received_se = 1, error = NULL WHERE message_id = ?1";
inline constexpr std::string_view kMarkFailedSql =
    "UPDATE messages SET received_se = 0, error = ?1 WHERE message_id = ?2";
// A pending claim released (a delivered row stays).
inline constexpr std::string_view kReleaseClaimSql =
    "DELETE FROM delivered_alerts WHERE alert_id = ?1 AND state = 'pending'";

// A row as the JSON object of its API form ("id", "nickname", ...,
// "received_se", "error"); the journal keeps rows in the same form.
nlohmann::ordered_json message_record_object(const MessageRecord& record);

// Runs one statement with the texts bound to ?1, ?2, ... in order; returns
// the number of changed rows.
DbResult<std::int64_t> run_statement(Connection& connection, std::string_view sql,
                                     std::initializer_list<std::string_view> texts);

// Marks `alert_id` delivered at `at` (kMarkDeliveredSql).
DbResult<void> mark_delivered(Connection& connection, std::string_view alert_id, std::string_view at,
                              const std::optional<std::string>& fingerprint);

// Inserts a message row unless its id is stored (see PendingWrite::row for
// its empty fields), received at `now_text` when it names no time; returns the
// number of rows inserted.
DbResult<std::int64_t> insert_row(Connection& connection, const MessageRecord& row, const std::string& now_text);

// The store's clock, or the system clock when none was given.
Clock clock_or_system(Clock clock);

// The read error of a column whose storage class does not fit its field:
// "Invalid column type Text at index: 10, name: is_test".
DbError invalid_column_type(const Statement& row, int column);

// Opens a connection for a store on `db_path`: creates the file's directory
// (failure ignored), opens, and checks that the file is a database whose
// existing tables `delivered_alerts` and `messages` (both stores share the
// file) have every column the stores use. The check only reads, so a foreign
// file fails before `schema_batch` could write anything to it. Then runs the
// batch and checks that the file takes a write. A write refused for now (a
// write lock held elsewhere, a full disk) is an error unless `write_trouble`
// is given: then it is stored there and the connection is returned.
DbResult<Connection> open_store_connection(const std::filesystem::path& db_path, const char* schema_batch,
                                           std::optional<DbError>* write_trouble = nullptr);

// Whether the file system holding `path` has (next to) no room left.
bool disk_full(const std::filesystem::path& path);

// Whether a failed write is one the database may take later: a write lock
// held elsewhere, or a full disk (also when SQLite reports it as an I/O error).
bool refused_for_now(const DbError& error, const std::filesystem::path& db_path);

}  // namespace quorvane::storage::detail
