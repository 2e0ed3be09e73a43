#include "storage/messages.h"

#include <initializer_list>
#include <mutex>

#include <nlohmann/json.hpp>

#include "storage/message_rows.h"
#include "storage/pending_write.h"
#include "storage/store_common.h"
#include "util/json.h"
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

// Runs a one-statement update under the process-wide store mutex; returns the number of changed rows.
DbResult<std::int64_t> run_update(MessageStore::State& state, std::string_view sql,
                                  std::initializer_list<std::string_view> texts) {
    std::lock_guard lock(state.process_wide_mutex);
    return detail::run_statement(state.connection, sql, texts);
}

}  // namespace

const std::filesystem::path& MessageStore::path() const {
    return state_->path;
}

DbResult<MessageStore> open_message_store(const std::filesystem::path& db_path, Clock clock,
                                          std::optional<DbError>* write_trouble) {
    auto connection = detail::open_store_connection(db_path, kSchemaBatch, write_trouble);
    if (!connection) return connection.error();
    auto state = std::make_shared<MessageStore::State>(db_path, detail::clock_or_system(std::move(clock)),
                                                       std::move(*connection));
    return MessageStore(std::move(state));
}

DbResult<std::int64_t> MessageStore::insert_message(const domain::Alert& alert,
                                                    const std::optional<std::string>& user_tag) {
    State& state = *state_;
    const PendingWrite write = PendingWrite::message(alert, user_tag);
    std::lock_guard lock(state.process_wide_mutex);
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
    std::lock_guard lock(state.process_wide_mutex);
    return detail::select_message(state.connection, message_id);
}

DbResult<std::vector<MessageRecord>> MessageStore::messages_page(std::int64_t limit, std::uint64_t offset) {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    return detail::select_page(state.connection, limit, offset);
}

DbResult<std::vector<MessageRecord>> MessageStore::unfinished_messages() {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    return detail::select_unfinished(state.connection);
}

std::string MessageStore::now_text() {
    return util::timestamp_text(state_->clock());
}

DbResult<std::vector<MessageStore::UnreportedMark>> MessageStore::unreported_marks() {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    auto statement =
        state.connection.prepare("SELECT message_id, reason FROM unreported_marks ORDER BY message_id");
    if (!statement) return statement.error();
    std::vector<UnreportedMark> marks;
    for (;;) {
        auto row = statement->step();
        if (!row) return row.error();
        if (!*row) break;
        marks.push_back(UnreportedMark{statement->column_text(0), statement->column_text(1)});
    }
    return marks;
}

std::int64_t MessageStore::count_messages() {
    State& state = *state_;
    std::lock_guard lock(state.process_wide_mutex);
    return detail::select_count(state.connection);
}

nlohmann::ordered_json detail::message_record_object(const MessageRecord& record) {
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
    return object;
}

std::string serialize_message_record(const MessageRecord& record) {
    return util::dump_compact(detail::message_record_object(record));
}

}  // namespace quorvane::storage
