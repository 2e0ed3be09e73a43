#include "api/connection_table.h"

#include <utility>

namespace quorvane::api {
namespace {

bool waits_on_client(ConnectionPhase phase) {
    return phase == ConnectionPhase::head || phase == ConnectionPhase::body || phase == ConnectionPhase::reply ||
           phase == ConnectionPhase::closing;
}

}  // namespace

ConnectionTable::ConnectionTable(std::size_t capacity, Clock::duration patience,
                                 std::function<Clock::time_point()> now)
    : capacity_(capacity), patience_(patience), now_(std::move(now)) {}

bool ConnectionTable::make_room() {
    Ender end;
    {
        std::lock_guard lock(mutex_);
        if (held_ < capacity_) return true;
        const Clock::time_point now = now_();
        Entry* waiting = nullptr;    // rule 1
        Entry* long_poll = nullptr;  // rule 2
        for (auto& [id, entry] : entries_) {
            if (entry.ended || !entry.waiting_since) continue;
            auto older_than = [&entry](const Entry* other) { return !other || *entry.waiting_since < *other->waiting_since; };
            if (waits_on_client(entry.phase)) {
                if (now - *entry.waiting_since >= patience_ && older_than(waiting)) waiting = &entry;
            } else if (entry.phase == ConnectionPhase::long_poll && older_than(long_poll)) {
                long_poll = &entry;
            }
        }
        Entry* chosen = waiting ? waiting : long_poll;
        if (!chosen) return false;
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
    entries_.emplace(id, Entry{ConnectionPhase::head, std::nullopt, false, std::move(end)});
    ++held_;
    return id;
}

void ConnectionTable::enter(std::uint64_t id, ConnectionPhase phase) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.ended) return;
    Entry& entry = found->second;
    entry.phase = phase;
    entry.waiting_since.reset();
    if (phase == ConnectionPhase::reply || phase == ConnectionPhase::closing || phase == ConnectionPhase::long_poll)
        entry.waiting_since = now_();
}

void ConnectionTable::wait_on_client(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.ended) return;
    Entry& entry = found->second;
    if (!entry.waiting_since && (entry.phase == ConnectionPhase::head || entry.phase == ConnectionPhase::body))
        entry.waiting_since = now_();
}

void ConnectionTable::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    if (!found->second.ended) --held_;
    entries_.erase(found);
}

std::size_t ConnectionTable::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace quorvane::api
