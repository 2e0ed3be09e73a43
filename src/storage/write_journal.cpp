#include "storage/write_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvane::storage {
namespace {

// Alert ids are UUIDs; anything much longer in a legacy claims file is no id of ours.
constexpr std::size_t kMaxLegacyIdLength = 128;
constexpr std::size_t kZeroChunk = 64 * 1024;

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

bool plausible_legacy_id(const std::string& line) {
    if (line.empty() || line.size() > kMaxLegacyIdLength) return false;
    for (unsigned char ch : line)
        if (ch <= ' ' || ch >= 0x7f) return false;
    return true;
}

// The claimed ids of a legacy claims file, one a line; a missing file holds none.
std::vector<std::string> read_legacy_claims(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> ids;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        if (plausible_legacy_id(line)) ids.push_back(std::move(line));
        start = end + 1;
    }
    return ids;
}

}  // namespace

std::filesystem::path write_journal_path(const std::filesystem::path& data_dir) {
    return data_dir / kWriteJournalFileName;
}

boost::system::result<std::unique_ptr<WriteJournal>, std::error_code> WriteJournal::open(
    const std::filesystem::path& path, std::size_t reserve, std::size_t size_limit) {
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) return last_error();
    std::unique_ptr<WriteJournal> journal(new WriteJournal(path, fd));
    journal->reserve_ = std::max<std::size_t>(reserve, 1);
    journal->size_limit_ = size_limit;
    if (created) sync_directory(path.parent_path());

    auto bytes = read_all(fd);
    if (!bytes) return bytes.error();
    journal->allocated_ = bytes->size();
    const std::size_t end = std::min(bytes->find('\0'), bytes->size());
    std::size_t start = 0;
    for (std::size_t newline = bytes->find('\n'); newline < end; newline = bytes->find('\n', start)) {
        auto write = parse_journal_line(std::string_view(*bytes).substr(start, newline - start));
        if (write) {
            journal->left_behind_.push_back(std::move(*write));
        } else {
            ++journal->skipped_;
        }
        start = newline + 1;
    }
    if (start < end) ++journal->skipped_;  // the last record, cut off
    journal->used_ = start;
    // Whatever follows the records (a cut-off one, the rest of an emptying cut
    // short) must read as free room before anything is appended after them.
    const std::size_t last = bytes->find_last_not_of('\0');
    if (last != std::string::npos && last >= journal->used_) {
        if (auto failed = journal->zero(journal->used_, last + 1)) return failed;
        if (::fdatasync(fd) != 0) return last_error();
    }

    for (std::size_t want = journal->reserve_; journal->allocated_ < want && want >= journal->reserve_ / 16;
         want /= 2) {
        if (journal->grow(want - journal->allocated_)) break;
    }

    const auto legacy = path.parent_path() / kLegacyClaimsFileName;
    const auto legacy_ids = read_legacy_claims(legacy);
    bool legacy_kept = true;
    for (const std::string& id : legacy_ids) {
        PendingWrite claim;
        claim.kind = PendingWrite::Kind::claim;
        claim.alert_id = id;
        if (journal->append(claim)) legacy_kept = false;
        journal->left_behind_.push_back(std::move(claim));
    }
    std::error_code ignored;
    if (legacy_kept) std::filesystem::remove(legacy, ignored);
    return journal;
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

bool WriteJournal::grow(std::size_t bytes) {
    if (bytes == 0) return true;
    if (bytes > size_limit_ || allocated_ > size_limit_ - bytes) return false;
    if (::posix_fallocate(fd_, static_cast<off_t>(allocated_), static_cast<off_t>(bytes)) != 0) return false;
    allocated_ += bytes;
    return true;
}

std::error_code WriteJournal::append(const PendingWrite& write) {
    if (broken_) return std::make_error_code(std::errc::io_error);
    const std::string line = journal_line(write) + "\n";
    if (used_ + line.size() > allocated_) {
        (void)grow(std::max(reserve_, line.size()));
    } else if (used_ + line.size() > allocated_ / 2) {
        // Half the room is taken: take more while the disk still has it.
        (void)grow(reserve_);
    }
    if (auto failed = write_at(used_, line)) return failed;
    if (::fdatasync(fd_) != 0) {
        const std::error_code failed = last_error();
        (void)zero(used_, used_ + line.size());
        return failed;
    }
    used_ += line.size();
    return {};
}

std::error_code WriteJournal::clear() {
    if (broken_) return std::make_error_code(std::errc::io_error);
    if (used_ == 0) return {};
    // The first byte first: from then on the file reads as empty whatever a
    // stop leaves of the rest.
    std::error_code failed = zero(0, 1);
    if (!failed && ::fdatasync(fd_) != 0) failed = last_error();
    if (!failed) failed = zero(1, used_);
    if (!failed && ::fdatasync(fd_) != 0) failed = last_error();
    // Cut short, the file may read as empty before its end: a record appended
    // after it would never be read again, so none is.
    if (failed) broken_ = true;
    used_ = 0;
    return failed;
}

}  // namespace quorvane::storage
