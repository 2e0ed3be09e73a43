#pragma once
// The write-behind list: the database writes about alerts (rows, claims,
// outcomes) that could not be made when they were due, kept in arrival order
// and made as soon as the database takes writes again, so that a full disk, a
// foreign write lock held past the busy timeout or an I/O error never costs a
// donation its record.
//
// While nothing waits, a write is made at once on the caller's thread. When one
// fails, an episode starts: one WARN line and one desktop notification with the
// database's error text, and from then on every write joins the end of the list
// (so the order holds). A retry thread of the list's own makes the waiting
// writes from the front, backing off from kFirstRetry doubling up to kLastRetry
// after each failure; once the list is empty the episode ends with one INFO line
// giving the number of alerts whose writes were caught up. Each waiting write
// holds its alert id in the claim registry, so the relays and the re-send route
// decide from memory what the store does not show yet.
//
// A claim or delivery record that has to wait (write_claim) also puts its alert
// id in the claim journal beside the database (storage/claim_journal.h) before
// the caller goes on to the tip, and the journal is removed once the list has
// run empty: a start after a kill or a stop with writes unmade then knows the
// alert was taken. A failed append is logged once per episode and changes
// nothing else.
//
// One `WriteBehind` per process, shared by the relays and the HTTP interface
// (`DeliveryLedger`). Every member function may be called from any thread; the
// writes themselves run under the list's mutex (direct ones) or on the retry
// thread, never two at once, so they reach the database in order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/alert.h"
#include "services/claim_registry.h"
#include "storage/sqlite.h"

namespace quorvane::services {

inline constexpr std::chrono::milliseconds kFirstRetry{500};
inline constexpr std::chrono::milliseconds kLastRetry{4000};

// Which alert a write is about, as the stop report names it.
struct WriteSubject {
    std::string alert_id;
    std::string nickname;   // the short nickname
    std::int64_t amount = 0;  // grosze
    bool tip_delivered = false;  // the write records a tip StreamElements accepted

    static WriteSubject of(const domain::Alert& alert, bool tip_delivered = false) {
        return WriteSubject{alert.id, alert.short_nickname, alert.amount, tip_delivered};
    }
};

class WriteBehind {
public:
    using Write = std::function<storage::DbResult<void>()>;

    // `claim_journal`: the journal file (storage::claim_journal_path of the data directory).
    WriteBehind(std::shared_ptr<ClaimRegistry> claims, bool notifications, std::filesystem::path claim_journal);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    // Stops the retry thread (waiting for a write in progress); what still waits is dropped.
    ~WriteBehind();

    // Makes the write now when nothing waits; else, or when it fails, keeps it
    // at the end of the list.
    void write(const WriteSubject& subject, Write write);

    // write() for the record that the alert is claimed or delivered: when it
    // has to wait, the alert id is in the claim journal (synced) when this returns.
    void write_claim(const WriteSubject& subject, Write write);

    // A write whose answer the caller needs (the claim): run now when nothing
    // waits, its failure starting an episode like any write's (and its success
    // ending one). None when writes wait: then the caller decides from reads and
    // records its decision with write().
    std::optional<storage::DbResult<bool>> decide_now(const std::function<storage::DbResult<bool>()>& attempt);

    // The orderly stop: ends the retry thread, tries the waiting writes once
    // more, then writes one ERROR line per alert whose writes are still unmade
    // (id, nickname, amount, whether its tip was delivered), after a line with
    // their number. Returns that number. Writes made after it are kept, not retried.
    std::size_t flush_and_report();

    // Writes waiting now.
    std::size_t waiting() const;

private:
    struct Pending {
        WriteSubject subject;
        Write write;
    };
    void write_or_keep(const WriteSubject& subject, Write write, bool journal);
    void start_episode_locked(const storage::DbError& cause, std::unique_lock<std::mutex>& lock);
    void end_episode_locked();
    void retry_loop();
    // Makes the waiting writes from the front until one fails; the mutex is
    // released around each write. True when the list ran empty.
    bool drain_locked(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<ClaimRegistry> claims_;
    const bool notifications_;
    const std::filesystem::path claim_journal_;

    mutable std::mutex mutex_;  // guards every member below and serialises the direct writes
    std::condition_variable wake_;
    std::list<Pending> pending_;  // in arrival order; only the retry side pops the front
    bool failing_ = false;        // an episode is on: new writes join the list
    bool stopping_ = false;
    std::chrono::milliseconds backoff_ = kFirstRetry;
    std::chrono::steady_clock::time_point next_try_{};
    std::set<std::string> caught_up_;  // alert ids whose waiting writes were made in this episode
    bool journaled_ = false;           // the claim journal may hold lines: removed when the list runs empty
    bool journal_failure_told_ = false;  // a failed append was logged in this episode
    std::thread retry_thread_;         // last: started once the rest is built
};

// A store call returning rows or nothing, as a write of the list (the row
// count is not needed once the write is made).
template <typename Call>
WriteBehind::Write store_write(Call call) {
    return [call = std::move(call)]() mutable -> storage::DbResult<void> {
        auto done = call();
        if (!done) return done.error();
        return {};
    };
}

// The per-process handles the relays and the re-send route share.
struct DeliveryLedger {
    std::shared_ptr<ClaimRegistry> claims;
    std::shared_ptr<WriteBehind> writes;
};

DeliveryLedger make_delivery_ledger(bool notifications, std::filesystem::path claim_journal);

}  // namespace quorvane::services
