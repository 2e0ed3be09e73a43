#pragma once
// Opening the two stores at start-up, in the order the core needs them:
// the de-duplication store, then the message store on the same file, then the
// purge of old de-duplication entries.
//
// Called once by the core's main routine, before any task exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/system/result.hpp>

#include "storage/deduplication.h"
#include "storage/messages.h"

namespace quorvane::storage {

struct Stores {
    DedupStore dedup;
    MessageStore messages;
    // The file can be read but takes no write for now (a write lock held by
    // another program, a full disk): the program starts all the same.
    std::optional<DbError> write_trouble;
};

// A store that could not be opened. `display()` is the whole text of the
// ERROR event the caller writes before ending with status 1:
// "Nie można otworzyć bazy danych {}: {}" (de-duplication store) or
// "Nie można otworzyć bazy wiadomości {}: {}" (message store), with the
// database path (invalid UTF-8 shown as U+FFFD) and the database error's text,
// followed by "; dysk jest pełny." when the disk has no room left.
struct StoreOpenError {
    enum class Which { dedup, messages };
    Which which;
    std::filesystem::path db_path;
    DbError cause;
    bool disk_full = false;

    std::string display() const;
};

[[noreturn]] void throw_exception_from_error(const StoreOpenError& e, const boost::source_location& loc);

// Logs INFO "[Program] Inicjalizacja bazy danych i magazynu stanu...", opens
// both stores on data_dir / "delivery.sqlite3" and purges de-duplication
// entries older than `deduplication_days` (that purge logs its own INFO line;
// its failure is dropped). A file that can be read but takes no write for now
// opens with `write_trouble` set. Logs nothing on failure: the caller logs
// `display()` as its ERROR event.
boost::system::result<Stores, StoreOpenError> open_stores(const std::filesystem::path& data_dir,
                                                          std::int64_t deduplication_days,
                                                          Clock clock = {});

// The file in the data folder whose lock keeps a second program off it.
inline constexpr const char* kFolderLockFileName = "delivery.sqlite3-lock";

// The lock that keeps a second program off a data folder for the whole run:
// an exclusive lock (flock) on a file of its own in the folder (and on the
// folder itself where it can be opened, as older builds lock it), held while
// this lives and given up by the system however the process ends.
class DataFolderLock {
public:
    DataFolderLock(DataFolderLock&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), folder_fd_(std::exchange(other.folder_fd_, -1)) {}
    DataFolderLock& operator=(DataFolderLock&&) = delete;
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;
    ~DataFolderLock();

private:
    friend boost::system::result<DataFolderLock, std::error_code> lock_data_folder(const std::filesystem::path&);
    explicit DataFolderLock(int fd) : fd_(fd) {}
    int fd_;
    int folder_fd_ = -1;
};

// Locks data_dir (created for the user alone when missing). The error is
// `std::errc::resource_unavailable_try_again` when another program holds it,
// else the system's error for a lock file that cannot be opened or locked
// (the caller must not run unlocked).
boost::system::result<DataFolderLock, std::error_code> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace quorvane::storage
