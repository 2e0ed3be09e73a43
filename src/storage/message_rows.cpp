#include "storage/message_rows.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "storage/store_common.h"

namespace quorvane::storage::detail {
namespace {

#define QV_MESSAGE_COLUMNS                                                                          \
    "message_id, received_at, date_message, nickname, email, message, amount, goal_title, goal_id, " \
    "user_tag, is_test, resent, source, received_se, error"

constexpr std::string_view kUnfinishedCountSql =
    "SELECT COUNT(*) FROM messages WHERE received_se = 0 AND error IS NULL";
constexpr std::string_view kGetOne = "SELECT " QV_MESSAGE_COLUMNS " FROM messages WHERE message_id = ?1";
#undef QV_MESSAGE_COLUMNS

// Column positions of the select list above.
enum Column : int {
    kMessageId = 0, kReceivedAt, kDateMessage, kNickname, kEmail, kMessage, kAmount, kGoalTitle, kGoalId,
    kUserTag, kIsTest, kResent, kSource, kReceivedSe, kError
};

// A text column that must hold text; NULL or another storage class is an error.
DbResult<std::string> required_text(const Statement& row, int column) {
    if (row.column_type(column) != ColumnType::text) return invalid_column_type(row, column);
    return row.column_text(column);
}

// A text column where NULL means none.
DbResult<std::optional<std::string>> optional_text(const Statement& row, int column) {
    switch (row.column_type(column)) {
    case ColumnType::null: return std::optional<std::string>{};
    case ColumnType::text: return std::optional<std::string>{row.column_text(column)};
    default: return invalid_column_type(row, column);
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
    if (row.column_type(column) != ColumnType::integer) return invalid_column_type(row, column);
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
DbResult<std::vector<MessageRecord>> read_all(Statement& statement, std::size_t expected = 0) {
    std::vector<MessageRecord> rows;
    rows.reserve(expected);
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

}  // namespace

DbResult<std::optional<MessageRecord>> select_message(Connection& connection, std::string_view message_id) {
    auto statement = connection.prepare(kGetOne);
    if (!statement) return statement.error();
    if (auto bound = statement->bind(1, message_id); !bound) return bound.error();
    auto row = statement->step();
    if (!row) return row.error();
    if (!*row) return std::optional<MessageRecord>{};
    auto record = read_record(*statement);
    if (!record) return record.error();
    return std::optional<MessageRecord>{std::move(*record)};
}

DbResult<std::vector<MessageRecord>> select_page(Connection& connection, std::int64_t limit, std::uint64_t offset) {
    // An offset past the signed limit still means "past every row", never a
    // wrapped (negative, hence zero) offset.
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto sql_offset = static_cast<std::int64_t>(std::min(offset, kMaxOffset));

    auto statement = connection.prepare(kMessagesPageSql);
    if (!statement) return statement.error();
    if (auto bound = statement->bind(1, limit); !bound) return bound.error();
    if (auto bound = statement->bind(2, sql_offset); !bound) return bound.error();
    return read_all(*statement);
}

DbResult<std::vector<MessageRecord>> select_unfinished(Connection& connection) {
    // Counted first (on the same partial index), so that thousands of rows
    // left by a long outage are read into one allocation.
    std::size_t expected = 0;
    if (auto count = connection.prepare(kUnfinishedCountSql)) {
        if (auto row = count->step(); row && *row) expected = static_cast<std::size_t>(std::max<std::int64_t>(count->column_int64(0), 0));
    }
    auto statement = connection.prepare(kUnfinishedMessagesSql);
    if (!statement) return statement.error();
    return read_all(*statement, expected);
}

std::int64_t select_count(Connection& connection) {
    auto statement = connection.prepare("SELECT COUNT(*) FROM messages");
    if (!statement) return 0;
    auto row = statement->step();
    if (!row || !*row) return 0;
    return statement->column_int64(0);
}

}  // namespace quorvane::storage::detail
