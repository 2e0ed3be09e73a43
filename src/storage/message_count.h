#pragma once
// The number of rows of the table `messages`, kept between counts while the
// process writes none of them (message_rows_generation, store_common.h), and
// counted ahead at start so that the first status answer need not scan the
// table. Not for use outside src/storage.
//
// Counts are read on read-only connections, never under the process-wide
// store mutex: a count waits neither for the stores nor for a write lock.
// Writes made by other programs are not seen until the process writes a
// message row itself; the data folder's lock keeps the program's own copies off
// the file.
//
// Any thread may use a MessageCount; it is shared (std::shared_ptr) by the
// message store and the readers made from it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

struct sqlite3;

namespace quorvane::storage::detail {

// How long a count waits for the count running ahead before it reads the
// table itself: far longer than counting a large history takes, short enough
// for a request that should not hang on a stalled read.
inline constexpr std::chrono::milliseconds kAheadCountWait{500};

class MessageCount {
public:
    explicit MessageCount(std::filesystem::path db_path) : path_(std::move(db_path)) {}
    MessageCount(const MessageCount&) = delete;
    MessageCount& operator=(const MessageCount&) = delete;
    // Interrupts a count still running ahead and waits for its thread, which
    // then ends at once.
    ~MessageCount();

    // Starts counting on a thread and a read-only connection of its own; at
    // most once. A failure only leaves nothing kept.
    void count_ahead();

    // The number of rows when one is kept that no write has changed since,
    // after waiting (up to kAheadCountWait) for a count still running ahead;
    // else none.
    std::optional<std::int64_t> kept();

    // Keeps `rows`, counted by a read that began after message_rows_generation
    // gave `generation`, unless a count of a later generation is kept.
    void keep(std::int64_t rows, std::uint64_t generation);

private:
    struct Kept {
        std::int64_t rows;
        std::uint64_t generation;
    };
    void keep_locked(std::int64_t rows, std::uint64_t generation);
    void run_ahead();

    const std::filesystem::path path_;
    std::mutex mutex_;  // guards what follows; never held while the table is read
    std::condition_variable ahead_done_;
    std::optional<Kept> kept_;
    bool ahead_running_ = false;
    bool stopping_ = false;
    sqlite3* ahead_connection_ = nullptr;  // while the count ahead reads; interrupted on stop
    std::thread ahead_;
};

}  // namespace quorvane::storage::detail
