/*
 * Keeps the count of accepted connections under a capacity and picks which one to end when a
 * newcomer needs a place. Each connection is added in the head phase, reports its phase changes
 * through enter and wait_on_client, and is removed once it is gone. make_room ends at most one
 * connection per call, and asks the bell to ring on the next removal when it can end none.
 * newcomers_queued, hand_on and listen_queue_empty let busy connections give up their places one
 * by one while the listen queue is full. All state sits under one mutex.
 */
#include "api/connection_table.h"

#include <algorithm>
#include <utility>

namespace quorvane::api {
namespace {

// The phases in which the connection waits for the client to send or to read. Only these may be
// ended once they have waited for patience_.
bool waits_on_client(ConnectionPhase phase) {
    return phase == ConnectionPhase::head || phase == ConnectionPhase::body || phase == ConnectionPhase::reply ||
           phase == ConnectionPhase::closing;
}

}  // namespace

ConnectionTable::ConnectionTable(std::size_t capacity, Clock::duration patience,
                                 std::function<Clock::time_point()> now)
    : capacity_(capacity), patience_(patience), now_(std::move(now)) {}

bool ConnectionTable::make_room() {
    // Called outside the lock, so that an ender that calls back into the table does not deadlock.
    Ender end;
    {
        std::lock_guard lock(mutex_);
        room_wanted_ = false;
        if (held_ < capacity_) return true;
        const Clock::time_point now = now_();
        // From now on connections hand their places on, so places are about
        // to come free on their own.
        if (!std::exchange(crowded_, true)) last_turnover_ = now;
        // While they do, they take the newcomers in soon: no long poll needs
        // to give up its wait for them.
        const bool turning_over = now - last_turnover_ < kTurnoverWindow;
        // The oldest connection that has waited on its client for at least patience_ always wins
        // over a long poll.
        Entry* waiting = nullptr;    // rule 1
        Entry* long_poll = nullptr;  // rule 2
        for (auto& [id, entry] : entries_) {
            if (entry.ended || !entry.waiting_since) continue;
            // A null candidate loses to any entry, so the first eligible entry is always taken.
            auto older_than = [&entry](const Entry* other) { return !other || *entry.waiting_since < *other->waiting_since; };
            if (waits_on_client(entry.phase)) {
                if (now - *entry.waiting_since >= patience_ && older_than(waiting)) waiting = &entry;
            } else if (entry.phase == ConnectionPhase::long_poll && !turning_over && older_than(long_poll)) {
                long_poll = &entry;
            }
        }
        Entry* chosen = waiting ? waiting : long_poll;
        if (!chosen) {
            room_wanted_ = true;
            return false;
        }
        // held_ drops here, and remove then skips it for an ended entry, so each place is counted
        // free only once.
        chosen->ended = true;
        --held_;
        end = chosen->end;
    }
    if (end) end();
    return true;
}

std::uint64_t ConnectionTable::add(Ender end) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{ConnectionPhase::head, std::nullopt, false, false, std::move(end)});
    ++held_;
    return id;
}

void ConnectionTable::enter(std::uint64_t id, ConnectionPhase phase) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.ended) return;
    Entry& entry = found->second;
    entry.phase = phase;
    // Head and body start their clock later, in wait_on_client; the other phases clear it, so they
    // are never chosen.
    entry.waiting_since.reset();
    if (phase == ConnectionPhase::reply || phase == ConnectionPhase::closing || phase == ConnectionPhase::long_poll)
        entry.waiting_since = now_();
}

void ConnectionTable::wait_on_client(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.ended) return;
    Entry& entry = found->second;
    // Keeps the first moment of waiting, so repeated calls do not make a slow client look young
    // again.
    if (!entry.waiting_since && (entry.phase == ConnectionPhase::head || entry.phase == ConnectionPhase::body))
        entry.waiting_since = now_();
}

void ConnectionTable::remove(std::uint64_t id) {
    bool ring = false;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end()) return;
        if (found->second.handing_on) --handing_on_;
        if (!found->second.ended) {
            --held_;
            last_turnover_ = now_();
            // The bell rings only if make_room failed since it last rang.
            ring = std::exchange(room_wanted_, false);
        }
        entries_.erase(found);
    }
    if (ring && bell_) bell_();
}

void ConnectionTable::newcomers_queued(std::size_t waiting) {
    std::lock_guard lock(mutex_);
    // For example, with 3 newcomers waiting, 1 connection already handing on, none open and
    // kHandoffsAtOnce of at least 3, two more hand-offs are opened.
    const std::size_t wanted = std::min(std::max<std::size_t>(waiting, 1), kHandoffsAtOnce);
    if (handoffs_open_ + handing_on_ < wanted) handoffs_open_ = wanted - handing_on_;
}

bool ConnectionTable::hand_on(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (handoffs_open_ == 0) return false;
    auto found = entries_.find(id);
    // A connection takes at most one hand-off.
    if (found == entries_.end() || found->second.ended || found->second.handing_on) return false;
    --handoffs_open_;
    found->second.handing_on = true;
    ++handing_on_;
    return true;
}

void ConnectionTable::listen_queue_empty() {
    std::lock_guard lock(mutex_);
    crowded_ = false;
    handoffs_open_ = 0;
}

std::size_t ConnectionTable::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace quorvane::api
