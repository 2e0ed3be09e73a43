#include "storage/message_count.h"

#include <sqlite3.h>

#include <system_error>

#include "storage/message_rows.h"
#include "storage/store_common.h"

namespace quorvane::storage::detail {

MessageCount::~MessageCount() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (ahead_connection_ != nullptr) sqlite3_interrupt(ahead_connection_);
    }
    if (ahead_.joinable()) ahead_.join();
}

void MessageCount::count_ahead() {
    std::lock_guard lock(mutex_);
    if (ahead_.joinable() || stopping_) return;
    ahead_running_ = true;
    try {
        ahead_ = std::thread([this] { run_ahead(); });
    } catch (const std::system_error&) {
        ahead_running_ = false;  // no thread: the first count reads the table itself
    }
}

void MessageCount::run_ahead() {
    // Taken before the read begins: a write that ends later changes the
    // generation, so the count is never kept as newer than it is.
    const std::uint64_t generation = message_rows_generation();
    std::optional<std::int64_t> rows;
    if (auto connection = Connection::open_read_only(path_)) {
        bool stopped = false;
        {
            std::lock_guard lock(mutex_);
            stopped = stopping_;
            if (!stopped) ahead_connection_ = connection->handle();
        }
        if (!stopped) {
            auto counted = select_count(*connection);
            std::lock_guard lock(mutex_);
            ahead_connection_ = nullptr;
            if (counted) rows = *counted;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (rows) keep_locked(*rows, generation);
        ahead_running_ = false;
    }
    ahead_done_.notify_all();
}

std::optional<std::int64_t> MessageCount::kept() {
    std::unique_lock lock(mutex_);
    // Counted once rather than twice at the same time.
    ahead_done_.wait_for(lock, kAheadCountWait, [this] { return !ahead_running_; });
    if (kept_ && kept_->generation == message_rows_generation()) return kept_->rows;
    return std::nullopt;
}

void MessageCount::keep(std::int64_t rows, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    keep_locked(rows, generation);
}

void MessageCount::keep_locked(std::int64_t rows, std::uint64_t generation) {
    if (!kept_ || kept_->generation <= generation) kept_ = Kept{rows, generation};
}

}  // namespace quorvane::storage::detail
