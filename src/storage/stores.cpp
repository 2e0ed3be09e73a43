#include "storage/stores.h"

#include <stdexcept>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "util/log.h"
#include "util/text.h"

namespace quorvane::storage {

namespace {
constexpr const char* kLogTarget = "quorvane::core";
}

std::string StoreOpenError::display() const {
    const std::string path_text = util::to_utf8_lossy(db_path.native());
    if (which == Which::dedup) return fmt::format("Nie można otworzyć bazy danych {}: {}", path_text, cause.display());
    return fmt::format("Nie można otworzyć bazy wiadomości {}: {}", path_text, cause.display());
}

void throw_exception_from_error(const StoreOpenError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.display()), loc);
}

boost::system::result<Stores, StoreOpenError> open_stores(const std::filesystem::path& data_dir,
                                                          std::int64_t deduplication_days, Clock clock) {
    QV_INFO(kLogTarget, "[Program] Inicjalizacja bazy danych i magazynu stanu...");
    const auto db_path = data_dir / kDatabaseFileName;

    auto dedup = open_dedup_store(data_dir, clock);
    if (!dedup) return StoreOpenError{StoreOpenError::Which::dedup, db_path, dedup.error()};
    auto messages = open_message_store(db_path, clock);
    if (!messages) return StoreOpenError{StoreOpenError::Which::messages, db_path, messages.error()};

    dedup->purge_delivered_before(deduplication_days);
    return Stores{std::move(*dedup), std::move(*messages)};
}

}  // namespace quorvane::storage
