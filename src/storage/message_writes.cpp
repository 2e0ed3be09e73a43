// MessageStore::apply: the writes about alerts, made in one transaction.
#include <mutex>

#include "storage/messages.h"
#include "storage/pending_write.h"
#include "storage/store_common.h"
#include "util/time.h"

namespace quorvane::storage {
namespace {

using Kind = PendingWrite::Kind;

constexpr std::string_view kInsertRow =
    "INSERT OR IGNORE INTO messages (message_id, received_at, date_message, nickname, email, message, amount, "
    "goal_title, goal_id, user_tag, is_test, resent, source, received_se, error) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, ?14)";

constexpr std::string_view kRememberMark =
    "INSERT OR REPLACE INTO unreported_marks (message_id, reason) VALUES (?1, ?2)";

constexpr std::string_view kInterrupted = "interrupted";
constexpr std::string_view kDuplicateLocked = "duplicate_locked";

std::optional<std::string> unless_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Chains the steps of one write: the first failure is the result.
class Steps {
public:
    explicit Steps(Connection& connection) : connection_(connection) {}
    Steps& run(std::string_view sql, std::initializer_list<std::string_view> texts) {
        if (failure_) return *this;
        if (auto done = detail::run_statement(connection_, sql, texts); !done) failure_ = done.error();
        return *this;
    }
    Steps& then(DbResult<void> done) {
        if (!failure_ && !done) failure_ = done.error();
        return *this;
    }
    DbResult<void> result() const {
        if (failure_) return *failure_;
        return {};
    }

private:
    Connection& connection_;
    std::optional<DbError> failure_;
};

DbResult<void> apply_one(Connection& connection, const PendingWrite& write, const std::string& now_text) {
    const std::string at = write.at.empty() ? now_text : write.at;
    const std::string_view id = write.alert_id;
    Steps steps(connection);
    switch (write.kind) {
    case Kind::message: {
        if (!write.row) return {};
        auto inserted = detail::insert_row(connection, *write.row, at);
        if (!inserted) return inserted.error();
        return {};
    }
    case Kind::email: steps.run(detail::kSetEmailSql, {write.text, id}); break;
    case Kind::claim: steps.run(detail::kRecordClaimSql, {id, at}); break;
    case Kind::delivered:
        steps.then(detail::mark_delivered(connection, id, at, unless_empty(write.text)))
            .run(detail::kMarkSentSql, {id});
        break;
    case Kind::duplicate_locked:
        steps.then(detail::mark_delivered(connection, id, at, std::nullopt))
            .run(detail::kMarkFailedSql, {kDuplicateLocked, id});
        break;
    case Kind::failed: steps.run(detail::kReleaseClaimSql, {id}).run(detail::kMarkFailedSql, {write.text, id}); break;
    case Kind::release: steps.run(detail::kReleaseClaimSql, {id}); break;
    case Kind::sent: steps.run(detail::kMarkSentSql, {id}); break;
    case Kind::message_failed: steps.run(detail::kMarkFailedSql, {write.text, id}); break;
    case Kind::resent:
        steps.run(detail::kMarkSentSql, {id}).then(detail::mark_delivered(connection, id, at, std::nullopt));
        break;
    case Kind::interrupted:
        steps.then(detail::mark_delivered(connection, id, at, std::nullopt))
            .run(detail::kMarkFailedSql, {kInterrupted, id})
            .run(kRememberMark, {id, kInterrupted});
        break;
    case Kind::expired:
        steps.run(detail::kMarkFailedSql, {kInterrupted, id});
        if (!write.text.empty()) steps.run(kRememberMark, {id, write.text});
        break;
    }
    return steps.result();
}

}  // namespace

namespace detail {

DbResult<std::int64_t> insert_row(Connection& connection, const MessageRecord& row, const std::string& now_text) {
    const std::string& received_at = row.received_at.empty() ? now_text : row.received_at;
    const std::string& date_message = row.date_message.empty() ? received_at : row.date_message;
    auto statement = connection.prepare(kInsertRow);
    if (!statement) return statement.error();
    DbResult<void> bound;
    if (bound) bound = statement->bind(1, std::string_view(row.id));
    if (bound) bound = statement->bind(2, std::string_view(received_at));
    if (bound) bound = statement->bind(3, std::string_view(date_message));
    if (bound) bound = statement->bind(4, std::string_view(row.nickname));
    if (bound) bound = statement->bind(5, unless_empty(row.email));
    if (bound) bound = statement->bind(6, std::string_view(row.message));
    if (bound) bound = statement->bind(7, std::string_view(row.amount));
    if (bound) bound = statement->bind(8, unless_empty(row.goal_title));
    if (bound) bound = statement->bind(9, unless_empty(row.goal_id));
    if (bound) bound = statement->bind(10, unless_empty(row.user_tag));
    if (bound) bound = statement->bind(11, std::int64_t{row.test ? 1 : 0});
    if (bound) bound = statement->bind(12, std::int64_t{row.resent ? 1 : 0});
    if (bound) bound = statement->bind(13, std::string_view(row.source));
    if (bound) bound = statement->bind(14, row.error);
    if (!bound) return bound.error();
    return statement->execute();
}

}  // namespace detail

DbResult<void> MessageStore::apply(std::span<const PendingWrite> writes) {
    if (writes.empty()) return {};
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    const std::string now_text = util::timestamp_text(state.clock());
    auto transaction = Transaction::begin(state.connection, "BEGIN IMMEDIATE");
    if (!transaction) return transaction.error();
    for (const PendingWrite& write : writes) {
        if (auto done = apply_one(state.connection, write, now_text); !done) return done.error();
    }
    return transaction->commit();
}

}  // namespace quorvane::storage
