#include "storage/messages.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/pending_write.h"
#include "storage/store_common.h"
#include "util/json.h"
#include "util/number.h"
#include "util/time.h"

namespace quorvane::storage {

namespace {

constexpr const char* kSchemaBatch =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS messages (message_id TEXT PRIMARY KEY, received_at TEXT NOT NULL, "
    "date_message TEXT, nickname TEXT NOT NULL, email TEXT, message TEXT, amount TEXT, goal_title TEXT, "
    "goal_id TEXT, user_tag TEXT, is_test INTEGER NOT NULL DEFAULT 0, resent INTEGER NOT NULL DEFAULT 0, "
    "source TEXT, received_se INTEGER NOT NULL DEFAULT 0, error TEXT);"
    // Newest first is the order of every page and of each long-poll tick: read
    // backwards along this index, a page costs its own rows (plus the offset)
    // instead of a sort of the whole table. IF NOT EXISTS: a file written before
    // the index existed gets it on open and is otherwise unchanged.
    "CREATE INDEX IF NOT EXISTS messages_newest_first ON messages (received_at, message_id);"
    // Holds only the messages still without an outcome, so the check at start
    // costs what an interrupted run left, not the size of the history.
    "CREATE INDEX IF NOT EXISTS messages_unfinished ON messages (received_at, message_id) "
    "WHERE received_se = 0 AND error IS NULL;"
    // Alerts the start marked "interrupted" and has not told the streamer of
    // yet, with the reason: written in the marks' own transaction and emptied
    // only after the report, so a stop between the two cannot swallow it.
    "CREATE TABLE IF NOT EXISTS unreported_marks (message_id TEXT PRIMARY KEY, reason TEXT NOT NULL);";

#define QV_MESSAGE_COLUMNS                                                                          \
    "message_id, received_at, date_message, nickname, email, message, amount, goal_title, goal_id, " \
    "user_tag, is_test, resent, source, received_se, error"

constexpr std::string_view kGetOne = "SELECT " QV_MESSAGE_COLUMNS " FROM messages WHERE message_id = ?1";
#undef QV_MESSAGE_COLUMNS

// Column positions of the select list above.
enum Column : int {
    kMessageId = 0, kReceivedAt, kDateMessage, kNickname, kEmail, kMessage, kAmount, kGoalTitle, kGoalId,
    kUserTag, kIsTest, kResent, kSource, kReceivedSe, kError
};

// A text column that must hold text; NULL or another storage class is an error.
DbResult<std::string> required_text(const Statement& row, int column) {
    if (row.column_type(column) != ColumnType::text) return detail::invalid_column_type(row, column);
    return row.column_text(column);
}

// A text column where NULL means none.
DbResult<std::optional<std::string>> optional_text(const Statement& row, int column) {
    switch (row.column_type(column)) {
    case ColumnType::null: return std::optional<std::string>{};
    case ColumnType::text: return std::optional<std::string>{row.column_text(column)};
    default: return detail::invalid_column_type(row, column);
    }
}

// A text column where NULL reads as empty text.
DbResult<std::string> text_or_empty(const Statement& row, int column) {
    auto value = optional_text(row, column);
    if (!value) return value.error();
    return value->value_or(std::string{});
}

// A flag column: a stored integer that fits a signed 32-bit value; true when
// not 0. A value of any other storage class is never converted.
DbResult<bool> flag(const Statement& row, int column) {
    if (row.column_type(column) != ColumnType::integer) return detail::invalid_column_type(row, column);
    const std::int64_t value = row.column_int64(column);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return DbError::read_error(fmt::format("Integer {} out of range at index {}", value, column));
    }
    return value != 0;
}

DbResult<MessageRecord> read_record(const Statement& row) {
    MessageRecord record;
    // Fields in record order; the first one that cannot be read decides the error.
    if (auto v = required_text(row, kMessageId); v) record.id = std::move(*v); else return v.error();
    if (auto v = required_text(row, kNickname); v) record.nickname = std::move(*v); else return v.error();
    if (auto v = text_or_empty(row, kEmail); v) record.email = std::move(*v); else return v.error();
    if (auto v = text_or_empty(row, kMessage); v) record.message = std::move(*v); else return v.error();
    if (auto v = text_or_empty(row, kDateMessage); v) record.date_message = std::move(*v); else return v.error();
    if (auto v = text_or_empty(row, kReceivedAt); v) record.received_at = std::move(*v); else return v.error();
    if (auto v = flag(row, kIsTest); v) record.test = *v; else return v.error();
    if (auto v = flag(row, kResent); v) record.resent = *v; else return v.error();
    if (auto v = text_or_empty(row, kAmount); v) record.amount = std::move(*v); else return v.error();
    if (auto v = text_or_empty(row, kGoalTitle); v) record.goal_title = std::move(*v); else return v.error();
    if (auto v = text_or_empty(row, kGoalId); v) record.goal_id = std::move(*v); else return v.error();
    if (auto v = text_or_empty(row, kUserTag); v) record.user_tag = std::move(*v); else return v.error();
    if (auto v = text_or_empty(row, kSource); v) record.source = std::move(*v); else return v.error();
    if (auto v = flag(row, kReceivedSe); v) record.received_se = *v; else return v.error();
    if (auto v = optional_text(row, kError); v) record.error = std::move(*v); else return v.error();
    return record;
}

// Every row of a prepared select, in its order; the first row that cannot be
// read ends the call with its read error.
DbResult<std::vector<MessageRecord>> read_all(Statement& statement) {
    std::vector<MessageRecord> rows;
    for (;;) {
        auto row = statement.step();
        if (!row) return row.error();
        if (!*row) break;
        auto record = read_record(statement);
        if (!record) return record.error();
        rows.push_back(std::move(*record));
    }
    return rows;
}

// Runs a one-statement update under the store's mutex; returns the number of changed rows.
DbResult<std::int64_t> run_update(MessageStore::State& state, std::string_view sql,
                                  std::initializer_list<std::string_view> texts) {
    std::lock_guard lock(state.mutex);
    return detail::run_statement(state.connection, sql, texts);
}

}  // namespace

const std::filesystem::path& MessageStore::path() const {
    return state_->path;
}

DbResult<MessageStore> open_message_store(const std::filesystem::path& db_path, Clock clock) {
    auto connection = detail::open_store_connection(db_path, kSchemaBatch);
    if (!connection) return connection.error();
    auto state = std::make_shared<MessageStore::State>(db_path, detail::clock_or_system(std::move(clock)),
                                                       std::move(*connection));
    return MessageStore(std::move(state));
}

DbResult<std::int64_t> MessageStore::insert_message(const domain::Alert& alert,
                                                    const std::optional<std::string>& user_tag) {
    State& state = *state_;
    const PendingWrite write = PendingWrite::message(alert, user_tag);
    std::lock_guard lock(state.mutex);
    return detail::insert_row(state.connection, *write.row, util::timestamp_text(state.clock()));
}

DbResult<std::int64_t> MessageStore::set_message_email(std::string_view message_id, std::string_view email) {
    return run_update(*state_, detail::kSetEmailSql, {email, message_id});
}

DbResult<std::int64_t> MessageStore::mark_message_sent(std::string_view message_id) {
    return run_update(*state_, detail::kMarkSentSql, {message_id});
}

DbResult<std::int64_t> MessageStore::mark_message_failed(std::string_view message_id, std::string_view error) {
    return run_update(*state_, detail::kMarkFailedSql, {error, message_id});
}

DbResult<std::optional<MessageRecord>> MessageStore::get_message(std::string_view message_id) {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    auto statement = state.connection.prepare(kGetOne);
    if (!statement) return statement.error();
    if (auto bound = statement->bind(1, message_id); !bound) return bound.error();
    auto row = statement->step();
    if (!row) return row.error();
    if (!*row) return std::optional<MessageRecord>{};
    auto record = read_record(*statement);
    if (!record) return record.error();
    return std::optional<MessageRecord>{std::move(*record)};
}

DbResult<std::vector<MessageRecord>> MessageStore::messages_page(std::int64_t limit, std::uint64_t offset) {
    // An offset past the signed limit still means "past every row", never a
    // wrapped (negative, hence zero) offset.
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto sql_offset = static_cast<std::int64_t>(std::min(offset, kMaxOffset));

    State& state = *state_;
    std::lock_guard lock(state.mutex);
    auto statement = state.connection.prepare(kMessagesPageSql);
    if (!statement) return statement.error();
    if (auto bound = statement->bind(1, limit); !bound) return bound.error();
    if (auto bound = statement->bind(2, sql_offset); !bound) return bound.error();
    return read_all(*statement);
}

DbResult<std::vector<MessageRecord>> MessageStore::unfinished_messages() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    auto statement = state.connection.prepare(kUnfinishedMessagesSql);
    if (!statement) return statement.error();
    return read_all(*statement);
}

std::string MessageStore::now_text() {
    return util::timestamp_text(state_->clock());
}

DbResult<std::map<std::string, std::int64_t>> MessageStore::unreported_marks() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    auto statement = state.connection.prepare("SELECT reason, COUNT(*) FROM unreported_marks GROUP BY reason");
    if (!statement) return statement.error();
    std::map<std::string, std::int64_t> counts;
    for (;;) {
        auto row = statement->step();
        if (!row) return row.error();
        if (!*row) break;
        counts[statement->column_text(0)] = statement->column_int64(1);
    }
    return counts;
}

DbResult<void> MessageStore::forget_unreported_marks() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    return state.connection.exec("DELETE FROM unreported_marks");
}

std::int64_t MessageStore::count_messages() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    auto statement = state.connection.prepare("SELECT COUNT(*) FROM messages");
    if (!statement) return 0;
    auto row = statement->step();
    if (!row || !*row) return 0;
    return statement->column_int64(0);
}

std::string serialize_message_record(const MessageRecord& record) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["id"] = record.id;
    object["nickname"] = record.nickname;
    object["email"] = record.email;
    object["message"] = record.message;
    object["date_message"] = record.date_message;
    object["received_at"] = record.received_at;
    object["test"] = record.test;
    object["resent"] = record.resent;
    object["amount"] = record.amount;
    object["goal_title"] = record.goal_title;
    object["goal_id"] = record.goal_id;
    object["user_tag"] = record.user_tag;
    object["source"] = record.source;
    object["received_se"] = record.received_se;
    if (record.error) {
        object["error"] = *record.error;
    } else {
        object["error"] = nullptr;
    }
    return util::dump_compact(object);
}

}  // namespace quorvane::storage
