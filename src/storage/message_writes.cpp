// MessageStore::apply: the writes about alerts, made in one transaction.
#include <mutex>

#include "storage/messages.h"
#include "storage/pending_write.h"
#include "storage/store_common.h"
#include "util/time.h"

namespace quorvane::storage {
namespace {

// INSERT OR IGNORE leaves an existing row with the same message_id unchanged and reports 0 changed
// rows. received_se is written as the literal 0, so the record's own received_se never reaches the
// table.
constexpr std::string_view kInsertRow =
    "INSERT OR IGNORE INTO messages (message_id, received_at, date_message, nickname, email, message, amount, "
    "goal_title, goal_id, user_tag, is_test, resent, source, received_se, error) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, ?14)";

// OR REPLACE lets a second mark for the same id overwrite its reason instead of failing on the
// primary key.
constexpr std::string_view kRememberMark =
    "INSERT OR REPLACE INTO unreported_marks (message_id, reason) VALUES (?1, ?2)";
constexpr std::string_view kForgetMark = "DELETE FROM unreported_marks WHERE message_id = ?1";

// Turns an empty text into no value, so insert_row binds these optional columns through the
// optional overload rather than as empty texts.
std::optional<std::string> unless_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// One write, as its kind's effect says (see effect_of).
DbResult<void> apply_one(Connection& connection, const PendingWrite& write, const std::string& now_text) {
    using Claim = WriteEffect::Claim;
    using Row = WriteEffect::Row;
    const WriteEffect& effect = effect_of(write.kind);
    // A write that carries no time of its own takes the time stamp apply computed once, so every
    // such write in one batch gets the same stamp.
    const std::string at = write.at.empty() ? now_text : write.at;
    const std::string_view id = write.alert_id;
    // Keeps only the error of a statement and drops its changed-row count.
    auto ran = [](DbResult<std::int64_t> done) -> DbResult<void> {
        if (!done) return done.error();
        return {};
    };
    // Starts as success, which is what a kind whose three steps are all keep or none returns.
    DbResult<void> done;
    // Claim, then message row, then unreported mark: each step runs only if the one before
    // succeeded, and the first failure ends this write.
    switch (effect.claim) {
    case Claim::keep: break;
    case Claim::pending: done = ran(detail::run_statement(connection, detail::kRecordClaimSql, {id, at})); break;
    case Claim::deliver: done = detail::mark_delivered(connection, id, at, std::nullopt); break;
    case Claim::deliver_fingerprinted:
        done = detail::mark_delivered(connection, id, at, unless_empty(write.text));
        break;
    case Claim::release: done = ran(detail::run_statement(connection, detail::kReleaseClaimSql, {id})); break;
    }
    if (!done) return done;
    switch (effect.row) {
    case Row::keep: break;
    case Row::insert:
        // A message write without a row inserts nothing and still succeeds.
        if (write.row) done = ran(detail::insert_row(connection, *write.row, at));
        break;
    case Row::email: done = ran(detail::run_statement(connection, detail::kSetEmailSql, {write.text, id})); break;
    case Row::sent:
    case Row::failed: {
        // A lambda so that the same update can be run a second time after the fallback insert
        // below.
        auto mark_row = [&] {
            return effect.row == Row::sent
                       ? detail::run_statement(connection, detail::kMarkSentSql, {id})
                       : detail::run_statement(connection, detail::kMarkFailedSql, {row_error_of(write), id});
        };
        auto marked = mark_row();
        // No row to mark: its message record was lost; the outcome adds one,
        // so a later copy of the alert cannot show it as never sent.
        if (marked && *marked == 0) {
            // Without a nickname, or for a kind that neither sends nor fails, there is no fallback
            // row; the zero count then stands as success.
            if (auto row = row_from_outcome(write)) {
                auto inserted = detail::insert_row(connection, *row, at);
                // If the insert fails, its error replaces the result. Otherwise the update runs
                // again on the new row: a failed outcome for an unknown id inserts the row with no
                // error, and kMarkFailedSql then sets the error.
                marked = inserted ? mark_row() : inserted;
            }
        }
        done = ran(std::move(marked));
        break;
    }
    }
    if (!done) return done;
    // Marks are written only after the claim and row steps of the same write have succeeded.
    switch (effect.mark) {
    case WriteEffect::Mark::none: break;
    case WriteEffect::Mark::interrupted:
        done = ran(detail::run_statement(connection, kRememberMark, {id, kInterruptedError}));
        break;
    case WriteEffect::Mark::reason_in_text:
        // A reason_in_text write with an empty text leaves no mark.
        if (!write.text.empty()) done = ran(detail::run_statement(connection, kRememberMark, {id, write.text}));
        break;
    case WriteEffect::Mark::forget: done = ran(detail::run_statement(connection, kForgetMark, {id})); break;
    }
    return done;
}

}  // namespace

namespace detail {

DbResult<std::int64_t> insert_row(Connection& connection, const MessageRecord& row, const std::string& now_text) {
    // A record with empty received_at and date_message binds now_text to both, because
    // date_message falls back to the already resolved received_at.
    const std::string& received_at = row.received_at.empty() ? now_text : row.received_at;
    const std::string& date_message = row.date_message.empty() ? received_at : row.date_message;
    auto statement = connection.prepare(kInsertRow);
    if (!statement) return statement.error();
    // Starts as success; each bind runs only while every earlier one succeeded, so the first
    // failing bind is the one reported.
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
    // Returns the changed-row count: 1 for a new row, 0 when the id was already stored.
    return statement->execute();
}

}  // namespace detail

DbResult<void> MessageStore::apply(std::span<const PendingWrite> writes) {
    // An empty span returns before the mutex is taken or a transaction is begun.
    if (writes.empty()) return {};
    State& state = *state_;
    // The mutex is held from BEGIN through commit, so no other store operation of the process can
    // interleave with the batch.
    std::lock_guard lock(state.process_wide_mutex);
    const std::string now_text = util::timestamp_text(state.clock());
    // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows up
    // here, before any write has been made.
    auto transaction = Transaction::begin(state.connection, "BEGIN IMMEDIATE");
    if (!transaction) return transaction.error();
    for (const PendingWrite& write : writes) {
        // Returning here skips commit, so none of this batch's earlier writes are kept.
        if (auto done = apply_one(state.connection, write, now_text); !done) return done.error();
    }
    return transaction->commit();
}

}  // namespace quorvane::storage
