/*
 * Opens the two database stores at start-up and takes the lock that keeps a second program off the
 * data folder. open_stores opens the de-duplication store, then the message store, and turns the
 * first failure into a StoreOpenError naming the failed store and whether the disk is full. A
 * write refused for now by either store is carried in Stores instead of stopping the start.
 * lock_data_folder takes non-blocking flock locks on a lock file and, where it opens, the folder
 * itself, and the DataFolderLock owns both descriptors.
 */
#include "storage/stores.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "storage/store_common.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/text.h"

namespace quorvane::storage {

namespace {
constexpr const char* kLogTarget = "quorvane::core";
}

std::string StoreOpenError::display() const {
    const std::string path_text = util::to_utf8_lossy(db_path.native());
    const std::string full = disk_full ? "; dysk jest pełny." : "";
    if (which == Which::dedup)
        return fmt::format("Nie można otworzyć bazy danych {}: {}{}", path_text, cause.display(), full);
    return fmt::format("Nie można otworzyć bazy wiadomości {}: {}{}", path_text, cause.display(), full);
}

void throw_exception_from_error(const StoreOpenError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.display()), loc);
}

boost::system::result<Stores, StoreOpenError> open_stores(const std::filesystem::path& data_dir,
                                                          std::int64_t deduplication_days, Clock clock) {
    QV_INFO(kLogTarget, "[Program] Inicjalizacja bazy danych i magazynu stanu...");
    const auto db_path = data_dir / kDatabaseFileName;

    auto failed = [&](StoreOpenError::Which which, DbError cause) {
        // The disk is checked when the failure is built, so the flag shows the folder's free space
        // at that moment.
        return StoreOpenError{which, db_path, std::move(cause), detail::disk_full(data_dir)};
    };
    std::optional<DbError> trouble;
    auto dedup = open_dedup_store(data_dir, clock, &trouble);
    if (!dedup) return failed(StoreOpenError::Which::dedup, dedup.error());
    std::optional<DbError> messages_trouble;
    auto messages = open_message_store(db_path, clock, &messages_trouble);
    if (!messages) return failed(StoreOpenError::Which::messages, messages.error());
    // The de-duplication store's trouble is kept first; the message store's is used only when the
    // first store took its write.
    if (!trouble) trouble = std::move(messages_trouble);

    // The purge deletes rows, so it is skipped while the file refuses writes.
    if (!trouble) dedup->purge_delivered_before(deduplication_days);
    return Stores{std::move(*dedup), std::move(*messages), std::move(trouble)};
}

DataFolderLock::~DataFolderLock() {
    // A descriptor of -1 was never opened or was moved out, and is not closed.
    if (fd_ >= 0) ::close(fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

namespace {

// Takes the exclusive lock on `fd` without waiting.
std::error_code lock_now(int fd) {
    // EINTR retries the call; EWOULDBLOCK (another holder) maps to try-again, so callers can tell
    // it from a system failure.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::resource_unavailable_try_again);
        return {errno, std::system_category()};
    }
    return {};
}

}  // namespace

boost::system::result<DataFolderLock, std::error_code> lock_data_folder(const std::filesystem::path& data_dir) {
    (void)util::create_private_directories(data_dir);  // opening reports a failure
    // The lock file can be opened whenever the database can: a folder that can
    // be entered but not listed is locked all the same.
    const auto lock_path = data_dir / kFolderLockFileName;
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::error_code(errno, std::system_category());
    // Wrapped before locking, so an early return with a lock error closes the descriptor in the
    // destructor.
    DataFolderLock lock(fd);
    if (auto failed = lock_now(fd)) return failed;
    // The folder itself too, where it can be opened: an older build locks only that.
    lock.folder_fd_ = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock.folder_fd_ >= 0) {
        // Only a lock held elsewhere fails here; any other error on the folder lock is ignored,
        // since the file lock is already held.
        if (auto failed = lock_now(lock.folder_fd_); failed == std::errc::resource_unavailable_try_again) return failed;
    }
    return lock;
}

}  // namespace quorvane::storage
