#include "storage/write_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "util/text.h"
#include "util/time.h"

namespace quorvane::storage {
namespace {

// Alert ids are UUIDs; anything much longer is no id of ours.
constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kZeroChunk = 64 * 1024;
// The line an emptying appends: every record before it is in the database.
constexpr std::string_view kEmptiedLine = R"({"kind":"emptied"})";
// Room kept free for that line (and the newline that may have to precede it).
constexpr std::size_t kEmptiedRoom = 32;
// Where a record starts.
constexpr std::string_view kRecordStart = R"({"kind":")";
constexpr std::string_view kIdKey = R"("id":")";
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

boost::system::result<std::string, std::error_code> read_all(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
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

// The record of a line whose zero bytes (and the bytes they leave invalid)
// are read as U+FFFD; only when the bad bytes spared what names the write:
// its kind, its id and its times.
std::optional<PendingWrite> repaired_record(std::string_view line) {
    if (line.find('\0') == std::string_view::npos) return std::nullopt;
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

// One damaged line: its repaired record, or the open claims of the ids in
// the damage followed by a whole record glued behind it.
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
    for (std::string& id : ids_named_in(damage)) reading.writes.push_back(open_claim(std::move(id)));
    if (glued) reading.writes.push_back(std::move(*glued));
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
    JournalReading reading;
    const std::size_t last = bytes.find_last_not_of('\0');
    if (last == std::string_view::npos) return reading;
    const std::string_view records = bytes.substr(0, last + 1);
    std::size_t start = 0;
    while (start < records.size()) {
        std::size_t end = records.find('\n', start);
        if (end == std::string_view::npos) end = records.size();
        const std::string_view line = records.substr(start, end - start);
        start = end + 1;
        if (emptied_line(line)) {
            reading = {};  // all of it is in the database
            continue;
        }
        if (line.empty()) continue;
        if (auto write = parse_journal_line(line)) {
            reading.writes.push_back(std::move(*write));
        } else {
            read_damaged_line(line, reading);
        }
    }
    return reading;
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

    auto bytes = read_all(fd);
    if (!bytes) return bytes.error();
    journal->allocated_ = bytes->size();
    const std::size_t last = bytes->find_last_not_of('\0');
    journal->end_ = last == std::string::npos ? 0 : last + 1;
    journal->separate_ = journal->end_ > 0 && (*bytes)[journal->end_ - 1] != '\n';
    JournalReading reading = read_journal(*bytes);
    journal->left_behind_ = std::move(reading.writes);
    journal->skipped_ = reading.skipped;
    journal->repaired_ = reading.repaired;
    for (const PendingWrite& write : journal->left_behind_) journal->ids_.insert(write.alert_id);

    for (std::size_t want = journal->reserve_; journal->allocated_ < want && want >= journal->reserve_ / 16;
         want /= 2) {
        if (journal->grow(want - journal->allocated_)) break;
    }
    journal->take_legacy_claims();
    return journal;
}

void WriteJournal::take_legacy_claims() {
    const auto legacy = path_.parent_path() / kLegacyClaimsFileName;
    const int fd = open_regular(legacy, O_RDONLY);
    if (fd < 0) return;
    auto text = read_all(fd);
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
    const std::size_t needed = end_ + bytes + kEmptiedRoom;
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
    if (spent_ && (refused_.count(id) != 0 || ids_.count(id) == 0))
        return refuse(std::make_error_code(std::errc::no_space_on_device));
    std::string line = separate_ ? "\n" : "";
    line += journal_line(write);
    line += '\n';
    if (!make_room(line.size())) return refuse(std::make_error_code(std::errc::no_space_on_device));
    if (auto failed = write_at(end_, line)) return refuse(failed);
    if (auto failed = sync()) {
        (void)zero(end_, end_ + line.size());
        return refuse(failed);
    }
    end_ += line.size();
    separate_ = false;
    ids_.insert(id);
    return {};
}

std::error_code WriteJournal::clear() {
    if (end_ > 0) {
        std::string line = separate_ ? "\n" : "";
        line += kEmptiedLine;
        line += '\n';
        const std::size_t mark_at = end_;
        // The room for this line was kept free; with it synced, the records
        // before it are dead whatever a stop leaves of the zeroing.
        std::error_code failed;
        if (mark_at + line.size() > allocated_) failed = std::make_error_code(std::errc::no_space_on_device);
        if (!failed) failed = write_at(mark_at, line);
        if (!failed) failed = sync();
        if (failed) return failed;  // the records stay, whole, for the next emptying
        end_ = mark_at + line.size();
        separate_ = false;
        ids_.clear();
        refused_.clear();
        spent_ = false;
        failed = zero(0, mark_at);
        if (!failed) failed = sync();
        if (!failed) failed = zero(mark_at, end_);
        if (!failed) failed = sync();
        if (failed) return failed;  // appends go after the line, which stays
        end_ = 0;
        return {};
    }
    ids_.clear();
    refused_.clear();
    spent_ = false;
    return {};
}

}  // namespace quorvane::storage
