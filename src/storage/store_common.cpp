#include "storage/store_common.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "util/private_dirs.h"

namespace quorvane::storage {

std::mutex& store_connections_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace quorvane::storage

namespace quorvane::storage::detail {

DbResult<std::int64_t> run_statement(Connection& connection, std::string_view sql,
                                     std::initializer_list<std::string_view> texts) {
    auto statement = connection.prepare(sql);
    if (!statement) return statement.error();
    int index = 0;
    for (std::string_view text : texts) {
        if (auto bound = statement->bind(++index, text); !bound) return bound.error();
    }
    return statement->execute();
}

DbResult<void> mark_delivered(Connection& connection, std::string_view alert_id, std::string_view at,
                              const std::optional<std::string>& fingerprint) {
    auto statement = connection.prepare(kMarkDeliveredSql);
    if (!statement) return statement.error();
    DbResult<void> bound = statement->bind(1, alert_id);
    if (bound) bound = statement->bind(2, at);
    if (bound) bound = statement->bind(3, fingerprint);
    if (!bound) return bound.error();
    auto done = statement->execute();
    if (!done) return done.error();
    return {};
}

Clock clock_or_system(Clock clock) {
    if (clock) return clock;
    return [] { return std::chrono::system_clock::now(); };
}

DbError invalid_column_type(const Statement& row, int column) {
    return DbError::read_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                           column_type_name(row.column_type(column)), column,
                                           row.column_name(column)));
}

namespace {

struct KnownTable {
    std::string_view name;
    std::string_view probe;  // names every column a store uses; prepared, never run
};

constexpr KnownTable kKnownTables[] = {
    {"delivered_alerts",
     "SELECT alert_id, delivered_at, state, claimed_at, donation_fingerprint FROM delivered_alerts"},
    {"messages",
     "SELECT message_id, received_at, date_message, nickname, email, message, amount, goal_title, goal_id, "
     "user_tag, is_test, resent, source, received_se, error FROM messages"},
};

// Reading the schema fails on a file that is no database; preparing a probe
// fails on a table of the same name without our columns. The statements are
// gone before the caller goes on (a live one would hold a read lock).
DbResult<void> check_known_tables(Connection& connection) {
    for (const KnownTable& table : kKnownTables) {
        auto lookup = connection.prepare("SELECT 1 FROM sqlite_master WHERE name = ?1");
        if (!lookup) return lookup.error();
        if (auto bound = lookup->bind(1, table.name); !bound) return bound.error();
        auto found = lookup->step();
        if (!found) return found.error();
        if (!*found) continue;
        auto probe = connection.prepare(table.probe);
        if (!probe) return probe.error();
    }
    return {};
}

// Creates an empty database file with mode 0600 when none exists (an empty
// file is an empty database); an existing file keeps its mode.
void create_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

bool disk_full(const std::filesystem::path& path) {
    // Less than this is no room for a transaction and its log.
    constexpr unsigned long long kNearlyNothing = 256 * 1024;
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return false;
    return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kNearlyNothing;
}

bool refused_for_now(const DbError& error, const std::filesystem::path& db_path) {
    if (error.is_busy() || (error.code & 0xff) == SQLITE_FULL) return true;
    return (error.code & 0xff) == SQLITE_IOERR && disk_full(db_path.parent_path());
}

DbResult<Connection> open_store_connection(const std::filesystem::path& db_path, const char* schema_batch,
                                           std::optional<DbError>* write_trouble) {
    // Donor names, messages and e-mail addresses are private: the directories
    // made here and a new database file are for the user alone (the journal
    // files take the database file's mode).
    const auto dir = db_path.parent_path();
    if (!dir.empty()) (void)util::create_private_directories(dir);  // opening reports a failure
    create_private_file(db_path);
    auto connection = Connection::open(db_path);
    if (!connection) return connection.error();
    if (auto checked = check_known_tables(*connection); !checked) return checked.error();
    if (auto done = connection->exec(schema_batch); !done) return done.error();
    if (auto writable = connection->check_writable(); !writable) {
        if (write_trouble == nullptr || !refused_for_now(writable.error(), db_path)) return writable.error();
        *write_trouble = writable.error();
    }
    return connection;
}

}  // namespace quorvane::storage::detail
