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
// its start; the bytes after the last record are zero. Appends then keep
// working when the file system is full, until the reserve itself is spent.
//
// Reading trusts no byte: the records end where the last non-zero byte is, and
// every line up to there is read on its own, so a damaged line (a bad byte, a
// record cut short and glued to the next one, a record cut off by a power
// loss) costs only itself. A damaged line is read as far as it goes: zero
// bytes inside a string are read as U+FFFD when what names the write is
// intact, and a whole record glued behind the damage is taken. Any alert id
// still found in the damage is taken as an open claim (its tip may have gone
// out), so Tipply's copies of it stay duplicates and the start reports it
// unless a later record settles it; unless the damaged line can only be a
// record that claims nothing (its kind, a received message, is readable): its
// alert was never claimed, and its copy delivers it.
//
// Emptying the journal first appends a line saying that everything before it
// is in the database, then zeroes the file from its start, that line last: a
// stop at any moment of the emptying leaves a file whose live records (those
// after the last such line) are exactly the ones not yet emptied.
//
// An alert's first record sets room aside for the records that follow it
// (its claim, its outcome), so a full disk never leaves a message without
// room for its claim. Once a record does not fit (the reserve spent on a full
// disk) the journal takes no record about that alert or any alert it does not
// hold yet until it is emptied, so it stays a run of whole alerts; records
// about the alerts it holds still go in, in the room set aside for them.
//
// The file is read as a stream in bounded memory (holes skipped, a line kept
// to kMaxRecordBytes and read past beyond), so a sparse, huge or garbage file
// costs no more than its data.
//
// An older build kept only claimed alert ids here, one a line, in a file of
// its own (kLegacyClaimsFileName); open() takes such ids as claims and moves
// them into the journal, removing that file only once every id is in it.
//
// Both files are opened only as regular files, never through a symbolic link.
//
// One object per process, owned by the write-behind list, which serialises
// every call (its mutex). Failures are `std::error_code` values from the
// system calls, never exceptions.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/system/result.hpp>

#include "storage/pending_write.h"

namespace quorvane::storage {

inline constexpr const char* kWriteJournalFileName = "delivery.sqlite3-pending";
inline constexpr const char* kLegacyClaimsFileName = "delivery.sqlite3-claims";
// Room reserved at a time: a few thousand writes of an ordinary alert.
inline constexpr std::size_t kJournalReserve = std::size_t{1} << 20;
// The longest record the journal takes (and reads back).
inline constexpr std::size_t kMaxRecordBytes = 256 * 1024;

// The journal of the database in data_dir.
std::filesystem::path write_journal_path(const std::filesystem::path& data_dir);

// What a journal's bytes hold: its live writes in file order (an open claim
// for each alert id found in a damaged line, before what follows it), and how
// many lines were damaged.
struct JournalReading {
    std::vector<PendingWrite> writes;
    std::size_t skipped = 0;   // damaged lines of which no whole record could be read
    std::size_t repaired = 0;  // damaged lines whose record was read with U+FFFD for its bad bytes
};
JournalReading read_journal(std::string_view bytes);

class WriteJournal {
public:
    // Opens the journal at `path` (created with mode 0600, like the database;
    // an existing one only when it is a regular file reached without a
    // symbolic link), reads the writes a stopped run left in it (see
    // take_left_behind), takes in a legacy claims file beside it, and reserves
    // room: `reserve` bytes, or as much of it as the disk has (down to 1/16 of
    // it; less is no failure, the appends then meet the full disk). Nothing in
    // the file is changed but the room added after it. An error when the file
    // cannot be opened or read.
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
    // Lines found at open() that held no whole write / were read despite bad bytes.
    std::size_t skipped_lines() const { return skipped_; }
    std::size_t repaired_lines() const { return repaired_; }

    // Adds one write at the end and syncs it to the disk; empty on success.
    // A failure (no room, an I/O error) leaves the journal as it was and
    // makes it spent (see above): no space on device for every refused write.
    std::error_code append(const PendingWrite& write);

    // Whether a record about the alert is in the journal (since it was emptied).
    bool holds(std::string_view alert_id) const { return ids_.count(std::string(alert_id)) != 0; }

    // Empties the journal, keeping its room: every write in it is in the
    // database. A file far larger than its reserve, or with no room left for
    // the emptying's own line, is cut to nothing instead and given its reserve
    // again. When this fails midway (an I/O error on room already allocated),
    // the records that were in it are dead all the same; when it could not
    // even mark them so, they stay as they were.
    std::error_code clear();

    const std::filesystem::path& path() const { return path_; }

private:
    WriteJournal(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::error_code write_at(std::size_t offset, const std::string& bytes);
    std::error_code zero(std::size_t from, std::size_t to);
    std::error_code sync();
    // Tries to allocate `bytes` more room after what is allocated.
    bool grow(std::size_t bytes);
    // Allocates up to the reserve (down to 1/16 of it) while the disk has room.
    void reserve_room();
    // Cuts the file to nothing (its records are in the database) and reserves room again.
    std::error_code cut_back();
    void forget_records();
    // Whether `bytes` more fit in the room (growing it when needed), beside
    // the room set aside and the emptying's own line.
    bool make_room(std::size_t bytes);
    void take_legacy_claims();

    std::filesystem::path path_;
    int fd_;
    std::size_t end_ = 0;          // after the last non-zero byte: where the next record goes
    bool separate_ = false;        // the bytes before end_ do not end a line
    std::size_t allocated_ = 0;
    std::size_t reserve_ = kJournalReserve;
    std::size_t size_limit_ = std::numeric_limits<std::size_t>::max();
    std::size_t skipped_ = 0;
    std::size_t repaired_ = 0;
    bool spent_ = false;                 // a record was refused since the journal was emptied
    std::size_t set_aside_ = 0;          // room kept for the later records of the alerts held
    std::unordered_map<std::string, std::size_t> aside_for_;  // of it, per alert
    std::unordered_set<std::string> ids_;      // alerts with a record here
    std::unordered_set<std::string> refused_;  // alerts a record of which was refused
    std::vector<PendingWrite> left_behind_;
};

}  // namespace quorvane::storage
