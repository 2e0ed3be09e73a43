#pragma once
// Pieces shared by the two database stores; not for use outside src/storage.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/messages.h"
#include "storage/sqlite.h"

namespace quorvane::storage::detail {

// The store's clock, or the system clock when none was given.
Clock clock_or_system(Clock clock);

// The read error of a column whose storage class does not fit its field:
// "Invalid column type Text at index: 10, name: is_test".
DbError invalid_column_type(const Statement& row, int column);

// Opens a connection for a store on `db_path`: creates the file's directory
// (failure ignored), opens, and checks that the file is a database whose
// existing tables `delivered_alerts` and `messages` (both stores share the
// file) have every column the stores use. The check only reads, so a foreign
// file fails before `schema_batch` could write anything to it. Then runs the batch.
DbResult<Connection> open_store_connection(const std::filesystem::path& db_path, const char* schema_batch);

}  // namespace quorvane::storage::detail
