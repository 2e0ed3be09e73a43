/*
 * Keeps alert ids on disk, one per line, in a file that only grows: append_claim adds an id and
 * syncs it before returning, read_claims gives back every plausible complete line in file order,
 * and remove_claims deletes the file. A missing file reads as an empty list, and the first append
 * to an empty or new file also syncs its directory so the entry survives a crash.
 */
#include "storage/claim_journal.h"

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::storage {
namespace {

// Alert ids are UUIDs; anything much longer is no id of ours.
constexpr std::size_t kMaxIdLength = 128;

std::error_code last_error() { return {errno, std::system_category()}; }

bool plausible_id(const std::string& line) {
    // Rejects empty lines, lines over 128 bytes, and any line holding a space, control byte, DEL
    // or non-ASCII byte.
    if (line.empty() || line.size() > kMaxIdLength) return false;
    for (unsigned char ch : line)
        if (ch <= ' ' || ch >= 0x7f) return false;
    return true;
}

// Writes all of `text`, going on after a partial write or an interruption.
std::error_code write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        done += static_cast<std::size_t>(n);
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

}  // namespace

std::filesystem::path claim_journal_path(const std::filesystem::path& data_dir) {
    return data_dir / kClaimJournalFileName;
}

std::error_code append_claim(const std::filesystem::path& journal, const std::string& alert_id) {
    const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    struct stat before {};
    // Measured before the write, so a file this call created counts as empty; a failed fstat
    // counts as not empty, and the directory is then not synced.
    const bool was_empty = ::fstat(fd, &before) == 0 && before.st_size == 0;
    std::error_code failed = write_all(fd, alert_id + "\n");
    // The id counts as appended only once its data has reached the disk.
    if (!failed && ::fdatasync(fd) != 0) failed = last_error();
    ::close(fd);
    if (!failed && was_empty) sync_directory(journal.parent_path());
    return failed;
}

boost::system::result<std::vector<std::string>, std::error_code> read_claims(const std::filesystem::path& journal) {
    std::ifstream in(journal, std::ios::binary);
    if (!in) {
        std::error_code missing;
        // Only a file that is surely absent reads as empty; if the existence check itself fails,
        // its error is returned.
        if (!std::filesystem::exists(journal, missing) && !missing) return std::vector<std::string>{};
        return missing ? missing : std::make_error_code(std::errc::io_error);
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::make_error_code(std::errc::io_error);
    std::vector<std::string> ids;
    std::size_t start = 0;
    // Only lines ending in a newline are taken, so a trailing line cut short is dropped: "a\nb"
    // yields only "a".
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        if (plausible_id(line)) ids.push_back(std::move(line));
        start = end + 1;
    }
    return ids;
}

std::error_code remove_claims(const std::filesystem::path& journal) {
    std::error_code failed;
    // Removing a file that does not exist reports no error.
    std::filesystem::remove(journal, failed);
    return failed;
}

}  // namespace quorvane::storage
