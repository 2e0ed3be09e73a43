#pragma once
// Opening the two stores at start-up, in the order the core needs them:
// the de-duplication store, then the message store on the same file, then the
// purge of old de-duplication entries.
//
// Called once by the core's main routine, before any task exists.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

#include "storage/deduplication.h"
#include "storage/messages.h"

namespace quorvane::storage {

struct Stores {
    DedupStore dedup;
    MessageStore messages;
};

// A store that could not be opened. `display()` is the whole text of the
// ERROR event the caller writes before ending with status 1:
// "Nie można otworzyć bazy danych {}: {}" (de-duplication store) or
// "Nie można otworzyć bazy wiadomości {}: {}" (message store), with the
// database path (invalid UTF-8 shown as U+FFFD) and the database error's text.
struct StoreOpenError {
    enum class Which { dedup, messages };
    Which which;
    std::filesystem::path db_path;
    DbError cause;

    std::string display() const;
};

[[noreturn]] void throw_exception_from_error(const StoreOpenError& e, const boost::source_location& loc);

// Logs INFO "[Program] Inicjalizacja bazy danych i magazynu stanu...", opens
// both stores on data_dir / "delivery.sqlite3" and purges de-duplication
// entries older than `deduplication_days` (that purge logs its own INFO line;
// its failure is dropped). Logs nothing on failure: the caller logs
// `display()` as its ERROR event.
boost::system::result<Stores, StoreOpenError> open_stores(const std::filesystem::path& data_dir,
                                                          std::int64_t deduplication_days,
                                                          Clock clock = {});

}  // namespace quorvane::storage
