#pragma once
// Recovery at start: what an interrupted run (a crash, a kill, a power cut, a
// stop in the middle of a delivery or while the database took no writes) left
// unfinished in the message and de-duplication stores and in the write
// journal is finished or marked, so that no donation stays neither delivered
// nor failed, and none is sent twice.
//
// First the writes the journal holds (storage/write_journal.h) are taken as
// made: what the database shows is read, and those writes are played over it
// in memory. Then, for every alert without an outcome (not sent, no error):
// - delivered in the de-duplication store: only the message's mark was lost;
//   it is completed ("duplicate_locked" when the row has no fingerprint);
// - a pending claim (stored, or a journaled claim with no outcome after it):
//   the tip may or may not have reached StreamElements, so it is never sent
//   again on its own. The message is marked failed with "interrupted" and the
//   claim becomes a delivered row without a fingerprint, so Tipply's later
//   copies stay duplicates while the streamer checks and re-sends it from the
//   panel. A journaled claim with no outcome is marked so even when its row has
//   an outcome (a re-send cut off);
// - never claimed: a non-test alert received at most kRecoveryWindow ago is
//   handed back to its relay (matched by user tag) for the normal delivery
//   steps; anything else (older, a test message, no such relay, an amount that
//   cannot be read) is marked "interrupted".
// Nothing that is delivered, failed, skipped or locked is touched.
//
// The journal's writes and the marks are made in one transaction
// (WriteBehind::settle_start), and each mark of a non-test alert is remembered
// in the database as not yet reported, in the same transaction. The report
// (one WARN line and one desktop notification, counting the interrupted
// claims and the never-sent alerts by reason) is made from what is remembered
// and only then forgotten: it counts only what was written, and a stop between
// the marks and the report leaves it to the next start. When the transaction
// fails, one ERROR line gives the number of marks that wait; they wait in the
// write-behind list and the journal, and the claim registry holds the
// interrupted ids as delivered meanwhile. A start that leaves nothing of the
// kind says nothing beyond its INFO count line.
//
// Runs once in the main routine after the stores and the write-behind list
// are made and before any relay or the API starts.

#include <chrono>
#include <memory>
#include <cstddef>
#include <vector>

#include "config/settings.h"
#include "domain/alert.h"
#include "services/write_behind.h"
#include "storage/deduplication.h"
#include "storage/messages.h"

namespace quorvane::services {

// How old a never-attempted alert may be and still be delivered at start.
inline constexpr std::chrono::hours kRecoveryWindow{24};

// Never-sent non-test alerts marked "interrupted", by the first reason that
// applies in this order.
struct UndeliveredAtStart {
    std::size_t no_relay = 0;           // its receiver section is gone from the configuration
    std::size_t too_old = 0;            // received more than kRecoveryWindow ago
    std::size_t unreadable_amount = 0;  // the stored amount is no number

    std::size_t total() const { return no_relay + too_old + unreadable_amount; }
};

struct RecoveryOutcome {
    // Alerts to deliver, by relay index (same order as the relays given), each
    // list in arrival order.
    std::vector<std::vector<domain::Alert>> to_deliver;
    std::size_t redelivered = 0;  // handed back to their relays
    std::size_t interrupted = 0;  // pending or journaled claims marked "interrupted"
    std::size_t expired = 0;      // never attempted, not deliverable: marked "interrupted"
    UndeliveredAtStart undelivered;  // the non-test ones among `expired`
    std::size_t completed = 0;    // delivered rows whose message mark was completed
    bool written = true;          // the journal's writes and the marks are in the database
};

RecoveryOutcome recover_unfinished(storage::DedupStore& dedup, storage::MessageStore& messages,
                                   const DeliveryLedger& ledger, const std::vector<config::RelayConfig>& relays,
                                   bool notifications, storage::Clock clock = {});

namespace detail {

// What the database shows of one alert id, with writes played over it as
// MessageStore::apply makes them (see play).
struct Known {
    void take(storage::MessageRecord record) {
        own = std::make_unique<storage::MessageRecord>(std::move(record));
        row = own.get();
    }

    storage::MessageRecord* row = nullptr;        // the row as read, or `own`; none when there is none
    std::unique_ptr<storage::MessageRecord> own;  // a row read alone or rebuilt from the journal
    storage::DedupStore::EntryState claim = storage::DedupStore::EntryState::none;
    bool open_claim = false;  // a journaled claim with no outcome after it
};

// The effect of one write on what is known, as MessageStore::apply makes it
// in the database (the start decides from it before the writes are made).
void play(Known& known, const storage::PendingWrite& write);

}  // namespace detail

// The alert that a stored message describes, for delivery through the relay
// whose receiver id is given. The stored nickname is the short one and the
// message carries the user-tag suffix already. None when the amount cannot be read.
std::optional<domain::Alert> alert_from_record(const storage::MessageRecord& record, const std::string& receiver_id);

}  // namespace quorvane::services
