#pragma once
// The write journal: a file beside the database that holds, one JSON line a
// write (storage/pending_write.h), every write about an alert that the
// database has not taken yet, synced before the program acts on it. A start
// after a kill, a crash or a stop with writes unmade reads it and makes those
// writes before anything else, so no alert, claim or outcome is lost with the
// process.
//
// Room is reserved ahead: the file is allocated kJournalReserve long while the
// disk has space (and grown again while it has), and the records fill it from
// its start; the bytes after the last record are zero, so the used length is
// where the first zero byte is. Appends then keep working when the file system
// is full, until the reserve itself is spent. A record cut off by a stop (no
// newline before the zeros) is skipped; emptying the journal zeroes the used
// part, its first byte first.
//
// An older build kept only claimed alert ids here, one a line, in a file of
// its own (kLegacyClaimsFileName); open() takes such ids as claims and moves
// them into the journal.
//
// One object per process, owned by the write-behind list, which serialises
// every call (its mutex). Failures are `std::error_code` values from the
// system calls, never exceptions.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/system/result.hpp>

#include "storage/pending_write.h"

namespace quorvane::storage {

inline constexpr const char* kWriteJournalFileName = "delivery.sqlite3-pending";
inline constexpr const char* kLegacyClaimsFileName = "delivery.sqlite3-claims";
// Room reserved at a time: a few thousand writes of an ordinary alert.
inline constexpr std::size_t kJournalReserve = std::size_t{1} << 20;

// The journal of the database in data_dir.
std::filesystem::path write_journal_path(const std::filesystem::path& data_dir);

class WriteJournal {
public:
    // Opens the journal at `path` (created with mode 0600, like the database),
    // reads the writes a stopped run left in it (see left_behind), takes in a
    // legacy claims file beside it, and reserves room: `reserve` bytes, or as
    // much of it as the disk has (down to 1/16 of it; less is no failure, the
    // appends then meet the full disk). An error when the file cannot be opened
    // or read; the file is then left as it is.
    // `size_limit`: the file never grows past it, as if the disk were full
    // there (tests); by default the disk decides.
    static boost::system::result<std::unique_ptr<WriteJournal>, std::error_code> open(
        const std::filesystem::path& path, std::size_t reserve = kJournalReserve,
        std::size_t size_limit = std::numeric_limits<std::size_t>::max());

    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;
    ~WriteJournal();

    // The writes found at open(), in file order; the caller takes them once.
    std::vector<PendingWrite> take_left_behind();
    // Lines found at open() that held no write (cut off or damaged).
    std::size_t skipped_lines() const { return skipped_; }

    // Adds one write at the end and syncs it to the disk; empty on success.
    // A failure (the reserve spent on a full disk) leaves the journal as it was.
    std::error_code append(const PendingWrite& write);

    // Empties the journal, keeping its room: every write in it is in the
    // database. When this fails midway (an I/O error on room already
    // allocated), the journal takes no appends any more: they would follow a
    // gap that reads as its end.
    std::error_code clear();

    // Bytes of records held, and bytes of room allocated.
    std::size_t used() const { return used_; }
    std::size_t allocated() const { return allocated_; }
    const std::filesystem::path& path() const { return path_; }

private:
    WriteJournal(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::error_code write_at(std::size_t offset, const std::string& bytes);
    std::error_code zero(std::size_t from, std::size_t to);
    // Tries to allocate `bytes` more room after what is allocated.
    bool grow(std::size_t bytes);

    std::filesystem::path path_;
    int fd_;
    std::size_t used_ = 0;
    std::size_t allocated_ = 0;
    std::size_t reserve_ = kJournalReserve;
    std::size_t size_limit_ = std::numeric_limits<std::size_t>::max();
    std::size_t skipped_ = 0;
    bool broken_ = false;  // an emptying was cut short: see clear()
    std::vector<PendingWrite> left_behind_;
};

}  // namespace quorvane::storage
