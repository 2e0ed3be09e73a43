#pragma once
// The message store: one row per received message (alerts, test alerts, test
// tips) in the table `messages` of `delivery.sqlite3`, with its delivery outcome.
//
// `MessageStore` is a reference-counted handle: copies share one SQLite
// connection; the connection closes with the last copy. Every store
// connection of the process is guarded by one mutex (store_common.h), so the
// program's own connections never wait for each other's locks.
// Every operation locks the mutex for its whole duration, so any thread may
// call any operation on any copy. Statements are prepared per call and never
// retried; database failures come back as `DbError` values with SQLite's text.
//
// Time stamps are UTC RFC 3339 texts (util/time.h), compared as bytes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/alert.h"
#include "storage/sqlite.h"

namespace quorvane::storage {

struct PendingWrite;

// Where the stores take the current time from; tests pass their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The database file inside the data directory.
inline constexpr const char* kDatabaseFileName = "delivery.sqlite3";

// The statement of `messages_page` (newest first), visible for query-plan checks.
inline constexpr std::string_view kMessagesPageSql =
    "SELECT message_id, received_at, date_message, nickname, email, message, amount, goal_title, goal_id, "
    "user_tag, is_test, resent, source, received_se, error"
    " FROM messages ORDER BY received_at DESC, message_id DESC LIMIT ?1 OFFSET ?2";

// The statement of `unfinished_messages` (oldest first), visible for query-plan checks.
inline constexpr std::string_view kUnfinishedMessagesSql =
    "SELECT message_id, received_at, date_message, nickname, email, message, amount, goal_title, goal_id, "
    "user_tag, is_test, resent, source, received_se, error"
    " FROM messages WHERE received_se = 0 AND error IS NULL ORDER BY received_at, message_id";

// One stored message as read back. Members in this order, which is also the
// order of the members of its JSON form.
struct MessageRecord {
    std::string id;
    std::string nickname;
    std::string email;         // empty when the look-up found none (NULL)
    std::string message;
    std::string date_message;  // the alert's creation time (or the insert time)
    std::string received_at;   // the insert time
    bool test = false;
    bool resent = false;
    std::string amount;        // złoty with two decimals, e.g. "12.34"
    std::string goal_title;
    std::string goal_id;
    std::string user_tag;
    std::string source;
    bool received_se = false;  // StreamElements accepted the tip
    std::optional<std::string> error;  // last failure code or text

    friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

// The compact JSON object of a record: members "id", "nickname", "email",
// "message", "date_message", "received_at", "test", "resent", "amount",
// "goal_title", "goal_id", "user_tag", "source", "received_se", "error" in this
// order; the three flags are booleans, "error" a string or null, the rest
// strings. Invalid UTF-8 in a stored text is written as U+FFFD.
std::string serialize_message_record(const MessageRecord& record);

class MessageStore {
public:
    // The database file this store works on.
    const std::filesystem::path& path() const;

    // Stores a newly received message: INSERT OR IGNORE keyed by `alert.id`, with
    // the current time as `received_at`, the alert's creation time (or the same
    // current time) as `date_message`, `alert.short_nickname`, the amount as
    // two-decimal złoty text, `received_se` 0 and no error. Returns the number of
    // rows inserted: 1, or 0 when the id was stored already (the row is unchanged).
    DbResult<std::int64_t> insert_message(const domain::Alert& alert,
                                          const std::optional<std::string>& user_tag);

    // Each returns the number of rows changed (0 when no row has the id).
    DbResult<std::int64_t> set_message_email(std::string_view message_id, std::string_view email);
    // received_se = 1, error = NULL.
    DbResult<std::int64_t> mark_message_sent(std::string_view message_id);
    // received_se = 0, error = `error`.
    DbResult<std::int64_t> mark_message_failed(std::string_view message_id, std::string_view error);

    // The row with this id; none when there is no such row. A row whose value
    // does not fit its field (NULL id or nickname, a flag that is no 32-bit
    // integer) is a read error.
    DbResult<std::optional<MessageRecord>> get_message(std::string_view message_id);

    // One page, newest `received_at` first, equal times by the larger id first.
    // The first row that cannot be read ends the call with its read error. An
    // offset above the signed 64-bit limit is taken as that limit (an empty page).
    DbResult<std::vector<MessageRecord>> messages_page(std::int64_t limit, std::uint64_t offset);

    // Rows with no outcome yet (not sent and no error), oldest `received_at`
    // first, equal times by the smaller id first: messages whose handling an
    // earlier run did not finish.
    DbResult<std::vector<MessageRecord>> unfinished_messages();

    // Makes `writes` in their order in one transaction (started with BEGIN
    // IMMEDIATE), on this store's connection (the de-duplication table lives in
    // the same file): all of them or, on a failure, none. What each kind does
    // is in storage/pending_write.h.
    DbResult<void> apply(std::span<const PendingWrite> writes);

    // The store's clock now, as a stored time stamp text.
    std::string now_text();

    // The marks made at start that the streamer has not been told of yet
    // (PendingWrite interrupted / expired): message id and reason
    // ("interrupted", or an expired write's reason), by id. A mark is
    // forgotten by a `reported` write once it is reported.
    struct UnreportedMark {
        std::string message_id;
        std::string reason;
    };
    DbResult<std::vector<UnreportedMark>> unreported_marks();

    // The number of stored messages; 0 on any failure.
    std::int64_t count_messages();

    struct State;

private:
    friend DbResult<MessageStore> open_message_store(const std::filesystem::path&, Clock, std::optional<DbError>*);
    explicit MessageStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Opens the message store on the database file `db_path` (normally
// data_dir / kDatabaseFileName): creates the file's directory with its missing
// parents (a failure there is ignored; opening then reports it), opens a
// connection of its own and runs the schema batch (WAL journal, busy timeout,
// CREATE TABLE IF NOT EXISTS messages). A file that is no SQLite database, or
// whose `delivered_alerts` or `messages` table lacks a column the stores use,
// fails before anything is written to it. `clock` defaults to the system clock.
// A write the file refuses for now is an error, unless `write_trouble` is
// given (see detail::open_store_connection).
DbResult<MessageStore> open_message_store(const std::filesystem::path& db_path, Clock clock = {},
                                  std::optional<DbError>* write_trouble = nullptr);

}  // namespace quorvane::storage
