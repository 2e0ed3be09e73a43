#include "storage/write_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

namespace quorvane::storage {
namespace {

// Alert ids are UUIDs; anything much longer is no id of ours.
constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kZeroChunk = 64 * 1024;
// How much of a line is kept for reading; what goes beyond is read past (the
// line is damaged: no record of ours is that long, see kMaxRecordBytes).
constexpr std::size_t kMaxLineBytes = kMaxRecordBytes + 4096;
// A run of zero bytes inside a line is kept at most this long: a hole or a
// zeroed stretch holds no record, and must not fill the line.
constexpr std::size_t kMaxZeroRun = 64;
// The size of one read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Room set aside, with an alert's first record, for the records that follow
// it (its claim and its outcome), beyond what they are known to need: the
// outcome's fingerprint holds the donor's whole nickname, the receiver and
// the amount besides the message.
constexpr std::size_t kTailSlack = 256;
// A journal larger than this many reserves is cut back to one when emptied.
constexpr std::size_t kMostReserves = 2;
// The line an emptying appends: every record before it is in the database.
constexpr std::string_view kEmptiedLine = R"({"kind":"emptied"})";
// Room kept free for that line (and the newline that may have to precede it).
constexpr std::size_t kEmptiedRoom = 32;
// Where a record starts.
constexpr std::string_view kRecordStart = R"({"kind":")";
constexpr std::string_view kIdKey = R"("id":")";
constexpr std::string_view kRowKey = R"(,"row":{"id":")";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::error_code last_error() { return {errno, std::system_category()}; }

// Writes all `n` bytes at `offset`; `done` tells how many made it when it fails.
std::error_code pwrite_all(int fd, const char* data, std::size_t n, std::size_t offset, std::size_t& done) {
    done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        done += static_cast<std::size_t>(w);
    }
    return {};
}

// A new file's directory entry reaches the disk only with its directory.
void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Opens an existing regular file without following a symbolic link.
int open_regular(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The whole of a small file (the older claims file), at most `limit` bytes.
boost::system::result<std::string, std::error_code> read_small(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[4096];
    for (std::size_t at = 0; bytes.size() < limit;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
    }
    if (bytes.size() > limit) bytes.resize(limit);
    return bytes;
}

bool plausible_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    for (unsigned char ch : id)
        if (ch <= ' ' || ch >= 0x7f || ch == '"' || ch == '\\') return false;
    return true;
}

bool emptied_line(std::string_view line) {
    const std::size_t first = line.find_first_not_of('\0');
    return first != std::string_view::npos && line.substr(first) == kEmptiedLine;
}

PendingWrite open_claim(std::string id) {
    PendingWrite claim;
    claim.kind = PendingWrite::Kind::claim;
    claim.alert_id = std::move(id);
    return claim;
}

// The alert ids a damaged piece of a line still names, each once, in order.
std::vector<std::string> ids_named_in(std::string_view text) {
    std::vector<std::string> ids;
    for (std::size_t at = text.find(kIdKey); at != std::string_view::npos; at = text.find(kIdKey, at + 1)) {
        const std::size_t start = at + kIdKey.size();
        const std::size_t end = text.find('"', start);
        if (end == std::string_view::npos) break;
        std::string id(text.substr(start, end - start));
        if (plausible_id(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    return ids;
}

bool usable_time(const std::string& text) {
    return text.empty() || util::parse_timestamp(text).has_value();
}

// The record of a line whose zero bytes and invalid UTF-8 are read as U+FFFD; only when the bad bytes spared what names the write:
// its kind, its id and its times.
std::optional<PendingWrite> repaired_record(std::string_view line) {
    if (line.find('\0') == std::string_view::npos && util::is_valid_utf8(line)) return std::nullopt;
    std::string text;
    text.reserve(line.size() + 16);
    for (char ch : line) {
        if (ch == '\0') {
            text += kReplacement;
        } else {
            text += ch;
        }
    }
    auto write = parse_journal_line(util::to_utf8_lossy(text));
    if (!write) return std::nullopt;
    const std::string named = std::string(kIdKey) + write->alert_id + '"';
    if (line.find(named) == std::string_view::npos || !usable_time(write->at)) return std::nullopt;
    if (write->row && (!usable_time(write->row->received_at) || !usable_time(write->row->date_message)))
        return std::nullopt;
    return write;
}

// Whether a damaged piece of a line can only be a record that neither claims
// an alert nor settles its delivery (a received message, an e-mail address, a
// report): its kind is still readable, or it carries a message's row. Records are synced one after another,
// so such an alert's claim, when there was one, is a record of its own.
bool never_a_claim(std::string_view damage) {
    // Only a received message carries the alert's row.
    if (damage.find(kRowKey) != std::string_view::npos) return true;
    for (std::string_view kind : {"message", "email", "reported"}) {
        std::string start(kRecordStart);
        start += kind;
        start += '"';
        if (damage.substr(0, start.size()) == start) return true;
    }
    return false;
}

// The room an alert's later records (its claim, then its outcome) need after
// its first record `write` (`line` bytes long): two records like a claim of
// it, the outcome's with the message's text as its fingerprint. A first
// record that is no message (its row written elsewhere) may be followed by
// an outcome as long as itself and a fingerprint.
std::size_t room_for_the_rest(const PendingWrite& write, std::size_t line) {
    if (!write.row) return 2 * line + kTailSlack;
    PendingWrite claim = write;
    claim.kind = PendingWrite::Kind::claim;
    claim.row.reset();
    claim.text.clear();
    const std::size_t claim_line = journal_line(claim).size() + 1;
    return 2 * claim_line + util::json_quote(write.row->message).size() + kTailSlack;
}

// A whole record at the start of a damaged piece, cut off from what follows
// by a bad byte where its newline was (a zero byte, garbage), and the rest.
std::optional<std::pair<PendingWrite, std::string_view>> whole_record_ahead_of(std::string_view damage) {
    // A record's text ends at one of its first few closing braces (its row is nested).
    constexpr int kMostBraces = 8;
    std::size_t end = 0;
    for (int tries = 0; tries < kMostBraces; ++tries) {
        end = damage.find('}', end);
        if (end == std::string_view::npos) return std::nullopt;
        ++end;
        const std::string_view head = damage.substr(0, end);
        if (head.find('\0') != std::string_view::npos) return std::nullopt;
        if (auto write = parse_journal_line(head)) return std::make_pair(std::move(*write), damage.substr(end));
    }
    return std::nullopt;
}

// One damaged line: its repaired record, or the open claims of the ids in
// the damage (unless it can be no claim) followed by a whole record glued
// behind it.
void read_damaged_line(std::string_view line, JournalReading& reading) {
    if (auto write = repaired_record(line)) {
        ++reading.repaired;
        reading.writes.push_back(std::move(*write));
        return;
    }
    ++reading.skipped;
    std::string_view damage = line;
    std::optional<PendingWrite> glued;
    for (std::size_t at = line.find(kRecordStart, 1); at != std::string_view::npos;
         at = line.find(kRecordStart, at + 1)) {
        if ((glued = parse_journal_line(line.substr(at)))) {
            damage = line.substr(0, at);
            break;
        }
    }
    if (auto whole = whole_record_ahead_of(damage)) {
        reading.writes.push_back(std::move(whole->first));
        damage = whole->second;
    }
    if (!never_a_claim(damage))
        for (std::string& id : ids_named_in(damage)) reading.writes.push_back(open_claim(std::move(id)));
    if (glued) reading.writes.push_back(std::move(*glued));
}

// Reads a journal's bytes as they come, in bounded memory: one line at a
// time (at most kMaxLineBytes of it, zero runs shortened to kMaxZeroRun), the
// zero bytes after the last record never taken as a line.
class LineReader {
public:
    void feed(std::string_view bytes) {
        for (char ch : bytes) {
            if (ch == '\0') {
                ++zeros_;
                continue;
            }
            take_zeros();
            if (ch == '\n') {
                end_line();
            } else {
                add(ch);
            }
        }
    }
    // A stretch of `count` zero bytes (a hole in the file).
    void feed_zeros(std::uint64_t count) { zeros_ += count; }
    JournalReading finish() {
        // Zeros after the last record end nothing: the line ends before them.
        zeros_ = 0;
        if (!line_.empty()) end_line();
        return std::move(reading_);
    }

private:
    void add(char ch) {
        if (line_.size() < kMaxLineBytes) line_ += ch;
    }
    void take_zeros() {
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(zeros_, kMaxZeroRun); ++i) add('\0');
        zeros_ = 0;
    }
    void end_line() {
        const std::string_view line = line_;
        if (emptied_line(line)) {
            reading_ = {};  // all of it is in the database
        } else if (!line.empty()) {
            // The JSON reader would end a line at a zero byte: such a line is damaged.
            const bool plain = line.size() < kMaxLineBytes && line.find('\0') == std::string_view::npos;
            if (auto write = plain ? parse_journal_line(line) : std::nullopt) {
                reading_.writes.push_back(std::move(*write));
            } else {
                read_damaged_line(line, reading_);
            }
        }
        line_.clear();
    }

    std::string line_;
    std::uint64_t zeros_ = 0;  // zero bytes read and not yet placed
    JournalReading reading_;
};

// Where a file's data (not a hole) starts at or after `from`; `size` when only
// a hole follows. A file system that cannot tell has no holes.
std::uint64_t data_from(int fd, std::uint64_t from, std::uint64_t size) {
    const off_t at = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (at < 0) return errno == ENXIO ? size : from;
    return static_cast<std::uint64_t>(at);
}
std::uint64_t hole_from(int fd, std::uint64_t from, std::uint64_t size) {
    const off_t at = ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
    if (at < 0) return size;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(at), size);
}

// What the file holds, read in pieces of kReadChunk, holes skipped; also
// where its records end (after the last byte that is not zero) and whether a
// line is left open there.
struct FileReading {
    JournalReading reading;
    std::uint64_t size = 0;
    std::uint64_t records_end = 0;
    bool open_line = false;
};

boost::system::result<FileReading, std::error_code> read_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    FileReading file;
    file.size = static_cast<std::uint64_t>(st.st_size);
    LineReader lines;
    std::vector<char> buffer(kReadChunk);
    char last = '\n';
    for (std::uint64_t at = 0; at < file.size;) {
        const std::uint64_t data = data_from(fd, at, file.size);
        if (data > at) {
            lines.feed_zeros(data - at);
            at = data;
            continue;
        }
        const std::uint64_t stop = std::min<std::uint64_t>(hole_from(fd, at, file.size), at + kReadChunk);
        const ssize_t n = ::pread(fd, buffer.data(), static_cast<std::size_t>(std::max<std::uint64_t>(stop - at, 1)),
                                  static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t nonzero = piece.find_last_not_of('\0');
        if (nonzero != std::string_view::npos) {
            file.records_end = at + nonzero + 1;
            last = piece[nonzero];
        }
        lines.feed(piece);
        at += static_cast<std::uint64_t>(n);
    }
    file.open_line = file.records_end > 0 && last != '\n';
    file.reading = lines.finish();
    return file;
}

// The claimed ids of a legacy claims file (one a line, CR LF or LF, the last
// line with or without its newline); damaged lines are counted.
std::vector<std::string> read_legacy_claims(std::string_view text, std::size_t& skipped) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (plausible_id(line)) {
            ids.emplace_back(line);
        } else if (!line.empty()) {
            ++skipped;
        }
        start = end + 1;
    }
    return ids;
}

}  // namespace

std::filesystem::path write_journal_path(const std::filesystem::path& data_dir) {
    return data_dir / kWriteJournalFileName;
}

JournalReading read_journal(std::string_view bytes) {
    LineReader lines;
    lines.feed(bytes);
    return lines.finish();
}

boost::system::result<std::unique_ptr<WriteJournal>, std::error_code> WriteJournal::open(
    const std::filesystem::path& path, std::size_t reserve, std::size_t size_limit) {
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open_regular(path, O_RDWR);
    }
    if (fd < 0) return last_error();
    std::unique_ptr<WriteJournal> journal(new WriteJournal(path, fd));
    journal->reserve_ = std::max<std::size_t>(reserve, 1);
    journal->size_limit_ = size_limit;
    if (created) sync_directory(path.parent_path());

    auto file = read_file(fd);
    if (!file) return file.error();
    journal->allocated_ = static_cast<std::size_t>(file->size);
    journal->end_ = static_cast<std::size_t>(file->records_end);
    journal->separate_ = file->open_line;
    journal->left_behind_ = std::move(file->reading.writes);
    journal->skipped_ = file->reading.skipped;
    journal->repaired_ = file->reading.repaired;
    for (const PendingWrite& write : journal->left_behind_) journal->ids_.insert(write.alert_id);

    journal->reserve_room();
    journal->take_legacy_claims();
    return journal;
}

void WriteJournal::reserve_room() {
    for (std::size_t want = reserve_; allocated_ < want && want >= reserve_ / 16; want /= 2) {
        if (grow(want - allocated_)) break;
    }
}

void WriteJournal::take_legacy_claims() {
    // Far more ids than a run ever claimed; a longer file is no claims file of ours.
    constexpr std::size_t kMostLegacyBytes = 16 * 1024 * 1024;
    const auto legacy = path_.parent_path() / kLegacyClaimsFileName;
    const int fd = open_regular(legacy, O_RDONLY);
    if (fd < 0) return;
    auto text = read_small(fd, kMostLegacyBytes);
    ::close(fd);
    if (!text) return;
    bool all_in = true;
    for (std::string& id : read_legacy_claims(*text, skipped_)) {
        PendingWrite claim = open_claim(std::move(id));
        if (append(claim)) all_in = false;
        left_behind_.push_back(std::move(claim));
    }
    // Removed only once the journal holds every id it had.
    std::error_code ignored;
    if (all_in) std::filesystem::remove(legacy, ignored);
}

WriteJournal::~WriteJournal() {
    ::close(fd_);
}

std::vector<PendingWrite> WriteJournal::take_left_behind() {
    return std::exchange(left_behind_, {});
}

std::error_code WriteJournal::write_at(std::size_t offset, const std::string& bytes) {
    if (bytes.size() > size_limit_ || offset > size_limit_ - bytes.size())
        return std::make_error_code(std::errc::no_space_on_device);
    std::size_t done = 0;
    const std::error_code failed = pwrite_all(fd_, bytes.data(), bytes.size(), offset, done);
    if (failed && done > 0) (void)zero(offset, offset + done);
    return failed;
}

std::error_code WriteJournal::zero(std::size_t from, std::size_t to) {
    const std::string zeros(std::min(kZeroChunk, to > from ? to - from : 0), '\0');
    for (std::size_t at = from; at < to; at += zeros.size()) {
        std::size_t done = 0;
        if (auto failed = pwrite_all(fd_, zeros.data(), std::min(zeros.size(), to - at), at, done)) return failed;
    }
    return {};
}

std::error_code WriteJournal::sync() {
    if (::fdatasync(fd_) != 0) return last_error();
    return {};
}

bool WriteJournal::grow(std::size_t bytes) {
    if (bytes == 0) return true;
    if (bytes > size_limit_ || allocated_ > size_limit_ - bytes) return false;
    if (::posix_fallocate(fd_, static_cast<off_t>(allocated_), static_cast<off_t>(bytes)) != 0) return false;
    allocated_ += bytes;
    return true;
}

bool WriteJournal::make_room(std::size_t bytes) {
    const std::size_t needed = end_ + bytes + set_aside_ + kEmptiedRoom;
    if (needed > allocated_) {
        (void)grow(std::max(reserve_, needed - allocated_));
    } else if (needed > allocated_ / 2) {
        // Half the room is taken: take more while the disk still has it.
        (void)grow(reserve_);
    }
    return needed <= allocated_;
}

std::error_code WriteJournal::append(const PendingWrite& write) {
    const std::string& id = write.alert_id;
    const auto refuse = [&](std::error_code why) {
        spent_ = true;
        refused_.insert(id);
        return why;
    };
    const auto held = aside_for_.find(id);
    const bool first = ids_.count(id) == 0;
    if (spent_ && (refused_.count(id) != 0 || first)) return refuse(std::make_error_code(std::errc::no_space_on_device));
    std::string line = separate_ ? "\n" : "";
    line += journal_line(write);
    line += '\n';
    if (line.size() > kMaxRecordBytes) return refuse(std::make_error_code(std::errc::file_too_large));
    // An alert's first record sets room aside for the ones that follow it, so
    // the journal never holds a message without room for its claim; a later
    // record takes its room from what was set aside for its alert first.
    const std::size_t own = held == aside_for_.end() ? 0 : held->second;
    const std::size_t tail = first ? room_for_the_rest(write, line.size()) : 0;
    const std::size_t from_own = std::min(own, line.size());
    if (!make_room(line.size() - from_own + tail)) return refuse(std::make_error_code(std::errc::no_space_on_device));
    if (auto failed = write_at(end_, line)) return refuse(failed);
    if (auto failed = sync()) {
        (void)zero(end_, end_ + line.size());
        return refuse(failed);
    }
    end_ += line.size();
    separate_ = false;
    ids_.insert(id);
    set_aside_ += tail;
    set_aside_ -= from_own;
    if (tail > 0) {
        aside_for_[id] = tail;
    } else if (held != aside_for_.end()) {
        held->second -= from_own;
        // Its delivery is settled: what was kept for it is free again.
        if (effect_of(write.kind).settles != WriteEffect::Settles::nothing) {
            set_aside_ -= held->second;
            aside_for_.erase(held);
        }
    }
    return {};
}

void WriteJournal::forget_records() {
    ids_.clear();
    refused_.clear();
    aside_for_.clear();
    set_aside_ = 0;
    spent_ = false;
}

std::error_code WriteJournal::clear() {
    if (end_ == 0) {
        forget_records();
        return {};
    }
    std::string line = separate_ ? "\n" : "";
    line += kEmptiedLine;
    line += '\n';
    const std::size_t mark_at = end_;
    // A file far larger than its reserve (an older build's, one grown by a
    // long episode, or no journal of ours) is cut back rather than zeroed; so
    // is one without room left for the emptying's line.
    if (allocated_ > kMostReserves * reserve_ || mark_at + line.size() > allocated_) return cut_back();
    // With this line synced, the records before it are dead whatever a stop
    // leaves of the zeroing.
    std::error_code failed = write_at(mark_at, line);
    if (!failed) failed = sync();
    if (failed) return cut_back();  // the records stay, whole, unless cutting works
    end_ = mark_at + line.size();
    separate_ = false;
    forget_records();
    failed = zero(0, mark_at);
    if (!failed) failed = sync();
    if (!failed) failed = zero(mark_at, end_);
    if (!failed) failed = sync();
    if (failed) return failed;  // appends go after the line, which stays
    end_ = 0;
    return {};
}

std::error_code WriteJournal::cut_back() {
    // Cutting the file to nothing is one step for the file system: a stop
    // leaves the records whole or none of them.
    while (::ftruncate(fd_, 0) != 0) {
        if (errno != EINTR) return last_error();
    }
    if (auto failed = sync()) return failed;
    allocated_ = 0;
    end_ = 0;
    separate_ = false;
    forget_records();
    reserve_room();
    return {};
}

}  // namespace quorvane::storage
