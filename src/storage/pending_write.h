#pragma once
// One database write about an alert, as a value: what the relays, the re-send
// and test routes and the recovery at start record (a received message, a
// claim, a delivery outcome, a mark), made by MessageStore::apply, kept in
// memory while the database takes no writes and written to the write journal
// (storage/write_journal.h) as one line of JSON, so that a stop before the
// database takes it loses nothing.
//
// Every kind sets a state rather than changing one, so making the same writes
// again, in the same order, leaves the database as it was: the journal may be
// applied twice (a stop between the commit and the journal's reset).
//
// What each kind does is one table (effect_of): the database writes, the start's
// replay of the journal over what the database shows, and what the claim
// registry takes as settled all read it.
//
// Plain values; any thread may use them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/alert.h"
#include "storage/messages.h"

namespace quorvane::storage {

// The errors a write stores on a row of its own accord.
inline constexpr std::string_view kInterruptedError = "interrupted";
inline constexpr std::string_view kDuplicateLockedError = "duplicate_locked";
// The errors the relays and the API routes give a row: a tip StreamElements did
// not accept, and a test alert skipped while test alerts are off.
inline constexpr std::string_view kDeliveryFailedError = "delivery_failed";
inline constexpr std::string_view kTestSkippedError = "test_skipped";

struct PendingWrite {
    enum class Kind {
        message,           // insert `row` unless the id is stored (its `error` may be preset: kTestSkippedError)
        email,             // the donor's e-mail address `text` on the row
        claim,             // the id taken for delivery: pending, unless delivered already
        delivered,         // the tip was accepted: delivered (fingerprint `text`, empty: none), row sent
        duplicate_locked,  // stopped by the duplicate lock: delivered without fingerprint, row "duplicate_locked"
        failed,            // delivery failed: the pending claim released, row error `text`
        release,           // the pending claim released; the row keeps its outcome (a re-send that failed)
        sent,              // row sent (a test tip accepted; the outcome of a delivery found at start)
        message_failed,    // row error `text`, claims untouched
        resent,            // a re-send was accepted: row sent, delivered without fingerprint
        interrupted,       // a claim cut off by a stop: delivered without fingerprint, row "interrupted", reported
        expired,           // never sent and not deliverable: row "interrupted", reported for reason `text` unless empty
        reported,          // the start's mark of the alert was reported: no longer remembered as unreported
    };

    Kind kind = Kind::message;
    std::string alert_id;
    // When it happened, as an RFC 3339 UTC text; empty: when the write is made.
    std::string at;
    // Per kind, see above.
    std::string text;
    // The row of a `message` write; its empty `received_at` means `at`, its
    // empty `date_message` the same time, and its empty `goal_title`,
    // `goal_id`, `user_tag` and `email` are stored as NULL.
    std::optional<MessageRecord> row;
    // Whom it is about, for the lines that name unwritten alerts.
    std::string nickname;
    std::int64_t amount = 0;  // grosze

    friend bool operator==(const PendingWrite&, const PendingWrite&) = default;

    // A write of `kind` about `alert` (its short nickname and amount).
    static PendingWrite about(Kind kind, const domain::Alert& alert, std::string text = {});
    // The `message` write of a received alert, for the relay with `user_tag`.
    static PendingWrite message(const domain::Alert& alert, const std::optional<std::string>& user_tag,
                                std::optional<std::string> error = std::nullopt);
    // A write of `kind` about a stored row.
    static PendingWrite about(Kind kind, const MessageRecord& record, std::string text = {});

    // Whether the write records a tip that StreamElements accepted.
    bool records_tip() const;
};

// What one kind of write does.
struct WriteEffect {
    // On the alert's de-duplication entry.
    enum class Claim {
        keep,
        pending,                // pending now, unless delivered
        deliver,                // delivered, keeping a stored fingerprint
        deliver_fingerprinted,  // delivered with the write's `text` as fingerprint (empty: as `deliver`)
        release,                // a pending entry removed
    };
    // On the alert's message row.
    enum class Row {
        keep,
        insert,  // the write's `row`, unless the id is stored
        email,   // the e-mail address `text`
        sent,    // sent, no error
        failed,  // not sent, error `error` (empty: the write's `text`)
    };
    // What this run knows of the alert's delivery once the write is made.
    enum class Settles { nothing, delivered, released };
    // Remembered as not yet reported (the start's marks), with this reason;
    // or forgotten (reported now).
    enum class Mark { none, interrupted, reason_in_text, forget };

    PendingWrite::Kind kind;
    std::string_view name;  // in a journal line
    Claim claim;
    Row row;
    std::string_view error;
    Mark mark;
    Settles settles;
    bool records_tip;  // StreamElements accepted a tip of it
};

const WriteEffect& effect_of(PendingWrite::Kind kind);
// The row error a write of a failing kind stores.
std::string_view row_error_of(const PendingWrite& write);

// The row an outcome adds when the alert has none (its message record was
// lost to damage): what the write carries of the alert (id, nickname, amount,
// whether it was a re-send), received at its time; none for a write that
// carries no nickname or is no outcome. The outcome itself then sets the row's
// sent state and error.
std::optional<MessageRecord> row_from_outcome(const PendingWrite& write);

// One journal line (compact JSON, no newline; invalid UTF-8 written as U+FFFD).
std::string journal_line(const PendingWrite& write);
// The write a journal line holds; none when the line is no write of ours (not
// a record of this shape, an unknown kind, an empty id, an amount beyond 64 bits).
std::optional<PendingWrite> parse_journal_line(std::string_view line);

}  // namespace quorvane::storage
