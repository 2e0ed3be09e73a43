/*
 * Keeps one entry per alert id in a mutex-guarded map while a delivery holds the id or writes
 * about it wait, and erases it once neither is true. take and finish bracket a delivery,
 * hold_write and release_write count waiting writes, and begin_tip, close_for_stop and
 * wait_for_tips order the stop: once stopping_ is set no tip begins, and the wait ends when no
 * holder with a begun tip remains.
 */
#include "services/claim_registry.h"

#include <utility>

namespace quorvane::services {

ClaimRegistry::Hold ClaimRegistry::take(std::string_view alert_id, Holder holder) {
    std::lock_guard lock(mutex_);
    // An unknown id gets a fresh entry whose outcome is unknown; an entry created by hold_write
    // already carries the outcome that write settled.
    auto [entry, inserted] = entries_.try_emplace(std::string(alert_id));
    Entry& state = entry->second;
    if (state.holder) {
        return Hold{*state.holder == Holder::relay ? Hold::Status::held_by_relay : Hold::Status::held_by_resend,
                    state.outcome};
    }
    state.holder = holder;
    return Hold{Hold::Status::taken, state.outcome};
}

void ClaimRegistry::finish(std::string_view alert_id, std::optional<Outcome> outcome) {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(std::string(alert_id));
    if (entry == entries_.end()) return;
    // Clearing tip_begun along with the holder is what lets wait_for_tips stop counting this id;
    // an erase below leaves its predicate true as well.
    entry->second.holder.reset();
    entry->second.tip_begun = false;
    if (outcome) entry->second.outcome = *outcome;
    forget_if_unused(entry);
    finished_.notify_all();
}

void ClaimRegistry::wait_for_tips(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, limit, [this] {
        for (const auto& [id, entry] : entries_)
            if (entry.holder && entry.tip_begun) return false;
        return true;
    });
}

bool ClaimRegistry::begin_tip(std::string_view alert_id) {
    std::lock_guard lock(mutex_);
    // Read under the same lock that close_for_stop sets it with, so a tip either begins before the
    // stop and is waited for, or is refused. An id with no entry still returns true.
    if (stopping_) return false;
    auto entry = entries_.find(std::string(alert_id));
    if (entry != entries_.end()) entry->second.tip_begun = true;
    return true;
}

std::vector<std::string> ClaimRegistry::close_for_stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    std::vector<std::string> unsent;
    for (const auto& [id, entry] : entries_)
        if (entry.holder == Holder::relay && !entry.tip_begun) unsent.push_back(id);
    return unsent;
}

bool ClaimRegistry::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void ClaimRegistry::hold_write(std::string_view alert_id, std::optional<Outcome> settled) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[std::string(alert_id)];
    ++entry.waiting_writes;
    if (settled) entry.outcome = *settled;
}

void ClaimRegistry::release_write(std::string_view alert_id) {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(std::string(alert_id));
    if (entry == entries_.end()) return;
    // An unmatched release leaves the count at zero instead of going negative.
    if (entry->second.waiting_writes > 0) --entry->second.waiting_writes;
    forget_if_unused(entry);
}

// The caller holds mutex_; after an erase the iterator is invalid.
void ClaimRegistry::forget_if_unused(std::unordered_map<std::string, Entry>::iterator entry) {
    if (!entry->second.holder && entry->second.waiting_writes == 0) entries_.erase(entry);
}

void ClaimRegistry::set_last_fingerprint(std::string fingerprint) {
    std::lock_guard lock(mutex_);
    last_fingerprint_ = std::move(fingerprint);
}

std::optional<std::string> ClaimRegistry::last_fingerprint() const {
    std::lock_guard lock(mutex_);
    return last_fingerprint_;
}

// Counts ids kept only by waiting writes too.
std::size_t ClaimRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace quorvane::services
