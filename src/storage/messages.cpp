#include "storage/messages.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/message_rows.h"
#include "storage/store_common.h"
#include "util/json.h"
#include "util/number.h"
#include "util/time.h"

namespace quorvane::storage {

struct MessageStore::State {
    State(std::filesystem::path path, Clock clock, Connection connection)
        : path(std::move(path)), clock(std::move(clock)), connection(std::move(connection)) {}

    std::filesystem::path path;
    Clock clock;
    std::mutex mutex;        // guards `connection`; held for each whole operation
    Connection connection;
};

namespace {

constexpr const char* kSchemaBatch =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA busy_timeout=5000;"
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
    "WHERE received_se = 0 AND error IS NULL;";

constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO messages (message_id, received_at, date_message, nickname, email, message, amount, "
    "goal_title, goal_id, user_tag, is_test, resent, source, received_se, error) "
    "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, NULL)";

// Runs a one-statement update with the texts bound to ?1, ?2, ... in order;
// returns the number of changed rows.
DbResult<std::int64_t> run_update(MessageStore::State& state, std::string_view sql,
                                  std::initializer_list<std::string_view> texts) {
    std::lock_guard lock(state.mutex);
    auto statement = state.connection.prepare(sql);
    if (!statement) return statement.error();
    int index = 0;
    for (std::string_view text : texts) {
        if (auto bound = statement->bind(++index, text); !bound) return bound.error();
    }
    return statement->execute();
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
    std::lock_guard lock(state.mutex);
    const std::string now_text = util::timestamp_text(state.clock());
    const std::string date_text = alert.created_at ? util::timestamp_text(*alert.created_at) : now_text;
    const std::string amount_text = util::zloty_text(alert.amount);

    auto statement = state.connection.prepare(kInsert);
    if (!statement) return statement.error();
    DbResult<void> bound;
    if (bound) bound = statement->bind(1, std::string_view(alert.id));
    if (bound) bound = statement->bind(2, std::string_view(now_text));
    if (bound) bound = statement->bind(3, std::string_view(date_text));
    if (bound) bound = statement->bind(4, std::string_view(alert.short_nickname));
    if (bound) bound = statement->bind(5, std::string_view(alert.message));
    if (bound) bound = statement->bind(6, std::string_view(amount_text));
    if (bound) bound = statement->bind(7, alert.goal_title);
    if (bound) bound = statement->bind(8, alert.goal_id);
    if (bound) bound = statement->bind(9, user_tag);
    if (bound) bound = statement->bind(10, std::int64_t{alert.test ? 1 : 0});
    if (bound) bound = statement->bind(11, std::int64_t{alert.resent ? 1 : 0});
    if (bound) bound = statement->bind(12, std::string_view(alert.source));
    if (!bound) return bound.error();
    return statement->execute();
}

DbResult<std::int64_t> MessageStore::set_message_email(std::string_view message_id, std::string_view email) {
    return run_update(*state_, "UPDATE messages SET email = ?1 WHERE message_id = ?2", {email, message_id});
}

DbResult<std::int64_t> MessageStore::mark_message_sent(std::string_view message_id) {
    return run_update(*state_, "UPDATE messages SET received_se = 1, error = NULL WHERE message_id = ?1",
                      {message_id});
}

DbResult<std::int64_t> MessageStore::mark_message_failed(std::string_view message_id, std::string_view error) {
    return run_update(*state_, "UPDATE messages SET received_se = 0, error = ?1 WHERE message_id = ?2",
                      {error, message_id});
}

DbResult<std::optional<MessageRecord>> MessageStore::get_message(std::string_view message_id) {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    return detail::select_message(state.connection, message_id);
}

DbResult<std::vector<MessageRecord>> MessageStore::messages_page(std::int64_t limit, std::uint64_t offset) {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    return detail::select_page(state.connection, limit, offset);
}

DbResult<std::vector<MessageRecord>> MessageStore::unfinished_messages() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    return detail::select_unfinished(state.connection);
}

std::int64_t MessageStore::count_messages() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    return detail::select_count(state.connection);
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
