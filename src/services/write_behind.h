#pragma once
// The write-behind list: the database writes about alerts (rows, claims,
// outcomes; storage/pending_write.h) that could not be made when they were
// due, kept in arrival order and made as soon as the database takes writes
// again, so that a full disk, a foreign write lock held past the busy timeout
// or an I/O error never costs a donation its record, and a stop (a kill, a
// crash, Ctrl+C) never loses what waits.
//
// While nothing waits, a write is made at once on the caller's thread, one at
// a time, with a short first attempt (storage::kWriteBusyTimeout). A write
// that arrives meanwhile waits for it at most kJoinWait and is then journaled
// and joins the list instead, so no alert waits in memory without a record.
// When a write fails, an episode starts: one WARN line and one desktop
// notification with the database's error text, and from then on every write
// joins the end of the list (so the order holds). Every write that joins the
// list is first appended to the write journal (storage/write_journal.h) and
// synced, before the caller goes on to act on it (to deliver the alert, to
// send the tip). A retry thread of the list's own makes the waiting writes
// from the front, a batch a transaction, backing off from kFirstRetry doubling
// up to kLastRetry after each failure; once the list is empty the journal is
// emptied and the episode ends with one INFO line giving the number of alerts
// whose writes were caught up. When the journal cannot take a write (its
// reserve spent on a full disk), one ERROR line and one notification say that
// from then on arriving alerts are recorded nowhere until the database takes
// writes again; delivery goes on.
//
// Each waiting write holds its alert id in the claim registry, with the
// outcome it settles, so the relays and the re-send route decide from memory
// what the store does not show yet.
//
// At start, the writes a stopped run left in the journal wait first:
// settle_start makes them, with the start's own marks, in one transaction,
// before any relay or the API writes.
//
// One `WriteBehind` per process, shared by the relays and the HTTP interface
// (`DeliveryLedger`). Every member function may be called from any thread; the
// writes themselves run under the list's mutex (direct ones) or on the retry
// thread, never two at once, so they reach the database in order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/claim_registry.h"
#include "storage/messages.h"
#include "storage/pending_write.h"
#include "storage/sqlite.h"
#include "storage/write_journal.h"

namespace quorvane::services {

inline constexpr std::chrono::milliseconds kFirstRetry{500};
// How long a write waits for the one being made before it joins the list.
inline constexpr std::chrono::milliseconds kJoinWait{50};
inline constexpr std::chrono::milliseconds kLastRetry{4000};
// Waiting writes made in one transaction when catching up.
inline constexpr std::size_t kCatchUpBatch = 256;

class WriteBehind {
public:
    // `messages`: the store the writes are made through. `journal`: the open
    // write journal, or null when none could be opened (waiting writes are then
    // kept in memory only, and counted as unrecorded). The writes it holds from
    // a stopped run wait at the front of the list until settle_start.
    WriteBehind(std::shared_ptr<ClaimRegistry> claims, bool notifications, storage::MessageStore messages,
                std::unique_ptr<storage::WriteJournal> journal);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    // Stops the retry thread (waiting for a write in progress); what still
    // waits stays in the journal.
    ~WriteBehind();

    // Makes the write now when nothing waits; else, or when it fails, journals
    // it and keeps it at the end of the list. When this returns, the write is in
    // the database or in the journal (or counted as unrecorded).
    void write(storage::PendingWrite write);

    // Journals and keeps the write only while writes wait, and says whether it
    // did; else does nothing (a re-send's claim, which is written only when a
    // stop could otherwise lose it).
    bool write_if_waiting(storage::PendingWrite write);

    // A write whose answer the caller needs (the claim): run now when nothing
    // waits, its failure starting an episode like any write's (and its success
    // ending one). None when writes wait: then the caller decides from reads and
    // records its decision with write().
    std::optional<storage::DbResult<bool>> decide_now(const std::function<storage::DbResult<bool>()>& attempt);

    // The database could not take writes when it was opened: the episode
    // starts now (its WARN line and notification), as at run time.
    void begin_in_trouble(const storage::DbError& cause);

    // The writes the journal held at start, in order (copies; the list keeps them).
    std::vector<storage::PendingWrite> left_behind() const;

    // The start: makes the writes left behind, then `marks`, in one
    // transaction. On success the journal is emptied. On a failure the marks
    // are journaled after them, all of them wait, and an episode starts; the
    // database's error is returned.
    storage::DbResult<void> settle_start(std::vector<storage::PendingWrite> marks);

    // The orderly stop: no statement waits for a lock any more
    // (storage::abandon_busy_waits), the retry thread ends, a write being
    // made is waited for, and the waiting writes are tried once more. What is
    // still unmade is told in the last log lines: one WARN line with the number
    // of alerts that wait in the journal for the next start, and, for alerts
    // recorded nowhere (the journal could not take them), one ERROR line with
    // their number and one per alert (id, nickname, amount, whether its tip
    // was delivered). Returns the number of alerts with writes unmade. From
    // then on every write is journaled at once, never made nor retried.
    std::size_t flush_and_report();

    // Writes waiting now.
    std::size_t waiting() const;

private:
    // Journals the write (stamped with the time) and adds it to the list: at
    // its end, or `ahead` of every write (one that failed while the writes
    // behind it joined).
    void keep_locked(storage::PendingWrite write, bool ahead = false);
    void journal_locked(const storage::PendingWrite& write);
    // Whether the caller may make its write now (waiting up to kJoinWait for
    // the one being made); also while an episode is on when `in_episode`.
    bool direct_turn_locked(std::unique_lock<std::mutex>& lock, bool in_episode);
    // Runs `make` with the mutex released, as the write being made.
    template <typename Make>
    auto make_unlocked(std::unique_lock<std::mutex>& lock, Make make);
    void start_episode_locked(const storage::DbError& cause);
    // Sends the notifications queued under the mutex, with the mutex released
    // (a blocking call); the lock is left unlocked.
    void send_notices(std::unique_lock<std::mutex>& lock);
    void end_episode_locked();
    void retry_loop();
    // Makes the waiting writes from the front, a batch at a time, until one
    // fails; the mutex is released around each batch. True when the list ran empty.
    bool drain_locked(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<ClaimRegistry> claims_;
    const bool notifications_;
    storage::MessageStore messages_;

    mutable std::mutex mutex_;  // guards every member below
    std::condition_variable retry_wake_;  // for the retry thread: a write joined, a write being made ended, a stop
    std::condition_variable turn_free_;   // a write being made ended
    std::unique_ptr<storage::WriteJournal> journal_;  // may be null
    std::list<storage::PendingWrite> pending_;  // in arrival order; only the retry side pops the front
    bool failing_ = false;  // an episode is on: the retry thread makes the waiting writes
    bool in_flight_ = false;  // a write is being made, outside the mutex
    bool stopping_ = false;   // the retry thread ends
    bool closing_ = false;    // the stop has begun: every write is journaled, none made
    bool held_for_start_ = false;  // the writes left behind wait for settle_start
    std::chrono::milliseconds backoff_ = kFirstRetry;
    std::chrono::steady_clock::time_point next_try_{};
    std::set<std::string> caught_up_;   // alert ids whose waiting writes were made in this episode
    std::set<std::string> unrecorded_;  // alert ids of which the journal holds no record
    bool unrecorded_told_ = false;      // the journal's failure was reported in this episode
    std::vector<std::string> notices_;  // notification bodies to send once the mutex is released
    std::thread retry_thread_;          // last: started once the rest is built
};

// The per-process handles the relays and the re-send route share.
struct DeliveryLedger {
    std::shared_ptr<ClaimRegistry> claims;
    std::shared_ptr<WriteBehind> writes;
};

DeliveryLedger make_delivery_ledger(bool notifications, storage::MessageStore messages,
                                    std::unique_ptr<storage::WriteJournal> journal);

}  // namespace quorvane::services
