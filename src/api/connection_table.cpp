#include "api/connection_table.h"

#include <utility>

namespace quorvane::api {

ConnectionTable::ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

bool ConnectionTable::make_room() {
    Closer close;
    {
        std::lock_guard lock(mutex_);
        if (held_ < capacity_) return true;
        Entry* oldest = nullptr;
        for (auto& [id, entry] : entries_) {
            if (entry.ended || entry.phase == ConnectionPhase::handling) continue;
            if (!oldest || entry.entered < oldest->entered) oldest = &entry;
        }
        if (!oldest) return false;
        oldest->ended = true;
        --held_;
        close = oldest->close;
    }
    if (close) close();
    return true;
}

std::uint64_t ConnectionTable::add(Closer close) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{ConnectionPhase::head, next_stamp_++, false, std::move(close)});
    ++held_;
    return id;
}

void ConnectionTable::enter(std::uint64_t id, ConnectionPhase phase) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.ended) return;
    found->second.phase = phase;
    found->second.entered = next_stamp_++;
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
