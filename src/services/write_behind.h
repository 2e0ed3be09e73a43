#pragma once
// The write-behind list: the database writes about alerts (rows, claims,
// outcomes; storage/pending_write.h) that could not be made when they were
// due, kept in arrival order and made as soon as the database takes writes
// again, so that a full disk, a foreign write lock or an I/O error never
// costs a donation its record, and a stop (a kill, a crash, Ctrl+C) never
// loses what waits.
//
// While nothing waits, a write is made at once on the caller's thread, one at
// a time (the list's mutex). It never waits for a lock (storage::kWriteBusyWait):
// the callers are the relays' and the API's threads, which many tasks share.
// A write that fails is appended to the write journal
// (storage/write_journal.h) and synced, and joins the list; so does every
// write that arrives while writes wait (so the order holds), before the
// caller goes on to act on it (to deliver the alert, to send the tip). A
// retry thread of the list's own makes the waiting writes from the front, a
// batch a transaction: every kQuietRetry while a foreign lock has lasted less
// than kLockGrace (a short lock is no trouble worth telling), then, once the
// episode has begun, backing off from kFirstRetry doubling up to kLastRetry.
// An episode begins at once on any other failure (a full disk, an I/O error)
// and after kLockGrace of a lock: one WARN line and one desktop notification
// with the database's error text. Once the list is empty the journal is
// emptied and the episode ends with one INFO line giving the number of alerts
// whose writes were caught up; while the journal cannot be emptied, every
// write keeps going through it, so no later start replays it over newer
// writes. When the journal cannot take a write (its reserve spent on a full
// disk), one ERROR line and one notification say that from then on arriving
// alerts are recorded nowhere until the database takes writes again; their
// tips wait (a claim recorded nowhere is refused), so a stop never leaves a
// tip that went out without a trace.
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
inline constexpr std::chrono::milliseconds kLastRetry{4000};
// How long a foreign write lock may last before it is an episode, and how
// often the waiting writes are tried meanwhile.
inline constexpr std::chrono::milliseconds kLockGrace{250};
inline constexpr std::chrono::milliseconds kQuietRetry{20};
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
    // the database or in the journal (or counted as unrecorded). A claim is
    // refused (false) once the stop has begun, or when the journal cannot take
    // it: its tip must not go out, as nothing would show that it did.
    bool write(storage::PendingWrite write);
    // The same for several writes, made in one transaction when nothing waits.
    void write_all(std::vector<storage::PendingWrite> writes);

    // Journals and keeps the write only while writes wait, and says whether it
    // did; else does nothing (a re-send's claim, which is written only when a
    // stop could otherwise lose it).
    bool write_if_waiting(storage::PendingWrite write);

    // A write whose answer the caller needs (the claim): run now when nothing
    // waits, its failure starting the trouble like any write's (and its success
    // ending it). None when writes wait or the stop has begun: then the caller
    // decides from reads and records its decision with write().
    std::optional<storage::DbResult<bool>> decide_now(const std::function<storage::DbResult<bool>()>& attempt);

    // The database could not take writes when it was opened: the episode
    // starts now (its WARN line and notification), as at run time, and the
    // start's writes wait for the retry thread instead of being tried.
    void begin_in_trouble(const storage::DbError& cause);

    // The writes the journal held at start, in order (copies; the list keeps them).
    std::vector<storage::PendingWrite> left_behind() const;

    // The start: makes the writes left behind, then `marks`, in one
    // transaction. On success the journal is emptied. When the database takes
    // no writes now (or the attempt fails), the marks are journaled after
    // them and all of them wait; the database's error is returned.
    storage::DbResult<void> settle_start(std::vector<storage::PendingWrite> marks);

    // The orderly stop: no tip begins any more (the claims of alerts whose tip
    // never began are released), a tip on its way is given up to 2 s to end,
    // the retry thread ends, and the waiting writes are tried once more. What is still unmade is told in the last
    // log lines: one WARN line with the number of alerts that wait in the
    // journal for the next start, and, for alerts recorded nowhere (the
    // journal could not take them), one ERROR line with their number and one
    // per alert (id, nickname, amount, whether its tip was delivered). Returns
    // the number of alerts with writes unmade. From then on every write is
    // journaled at once, never made nor retried.
    std::size_t flush_and_report();

private:
    // Journals the write (stamped with the time) and adds it to the list: at
    // its end, or `ahead` of every write.
    // False for a claim the journal could not take, which is then not kept.
    bool keep_locked(storage::PendingWrite write, bool ahead = false);
    // Whether the journal took the write.
    bool journal_locked(const storage::PendingWrite& write);
    // Whether a write may be made now, on the caller's thread.
    bool direct_locked() const;
    // A write failed: the retry thread takes over, and the episode begins when
    // the failure is no lock, or a lock has lasted kLockGrace.
    void trouble_locked(const storage::DbError& cause);
    void start_episode_locked(const storage::DbError& cause);
    // Sends the notifications queued under the mutex, with the mutex released;
    // the lock is left unlocked.
    void send_notices(std::unique_lock<std::mutex>& lock);
    // Every write is made: the journal is emptied and the episode ends (when
    // `wrote`, a write was made, which the INFO line may say).
    void end_episode_locked(bool wrote);
    void retry_loop();
    // Makes the waiting writes from the front, a batch at a time, until one
    // fails; the mutex is released around each batch. True when the list ran empty.
    bool drain_locked(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<ClaimRegistry> claims_;
    const bool notifications_;
    storage::MessageStore messages_;

    mutable std::mutex mutex_;  // guards every member below
    std::condition_variable retry_wake_;  // for the retry thread: a write joined, a stop
    std::unique_ptr<storage::WriteJournal> journal_;  // may be null
    std::list<storage::PendingWrite> pending_;  // in arrival order; only the retry side pops the front
    bool failing_ = false;   // an episode is on (told in the log)
    std::optional<std::chrono::steady_clock::time_point> trouble_since_;  // the first failure not yet overcome
    std::optional<storage::DbError> cause_;  // the last failure's error
    bool uncleared_ = false;  // the journal holds writes made already that it could not drop
    bool stopping_ = false;   // the retry thread ends
    bool closing_ = false;    // the stop has begun: every write is journaled, none made
    bool held_for_start_ = false;  // the writes left behind wait for settle_start
    std::chrono::milliseconds backoff_ = kFirstRetry;
    std::chrono::steady_clock::time_point next_try_{};
    std::set<std::string> caught_up_;   // alert ids whose waiting writes were made in this episode
    std::set<std::string> unrecorded_;  // alert ids of which the journal holds no record
    bool unrecorded_told_ = false;      // the journal's failure was reported in this episode
    bool clear_told_ = false;           // the journal's emptying failure was reported in this episode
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
