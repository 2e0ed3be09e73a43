/*
 * Wraps the SQLite C API in result-returning types: a Connection owns one handle opened with a
 * busy handler and extended result codes, and every failure becomes a DbError carrying the code
 * and SQLite's text. Statements come from Connection::prepare, which first tries the connection's
 * StatementCache; when a Statement is destroyed it is reset and handed back to that cache under
 * its SQL text, or finalized when it cannot be kept. A Transaction starts with exec of a BEGIN
 * text and is rolled back by its destructor unless commit succeeded. Handles are opened with
 * SQLITE_OPEN_NOMUTEX, so one connection and its statements must not be used from two threads at
 * once.
 */
#include "storage/sqlite.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <boost/throw_exception.hpp>
#include <sqlite3.h>

namespace quorvane::storage {

// With extended result codes on, the primary code sits in the low 8 bits, so extended forms of
// SQLITE_BUSY such as SQLITE_BUSY_SNAPSHOT also count as busy; code 0 never does.
bool DbError::is_busy() const {
    return code != 0 && (code & 0xff) == SQLITE_BUSY;
}

// Turns a DbError into a std::runtime_error that carries its message and is raised at the caller's
// source location through Boost's throw_exception.
void throw_exception_from_error(const DbError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.message), loc);
}

namespace {

// SQLite's text for `rc` on `db`: the connection's message when it describes
// this failure, else the generic text of the code.
DbError make_error(sqlite3* db, int rc) {
    const char* text = nullptr;
    // The connection's message is used only when its extended code equals `rc`; otherwise the
    // message could describe an earlier failure, and the generic text of `rc` is used instead.
    if (db != nullptr && sqlite3_extended_errcode(db) == rc) text = sqlite3_errmsg(db);
    if (text == nullptr) text = sqlite3_errstr(rc);
    return DbError{rc, text != nullptr ? text : "unknown error"};
}

bool only_white_space(const char* p) {
    for (; *p != '\0'; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
    }
    return true;
}

// The busy handler of every connection: SQLite's own steps of waiting, up to
// the connection's limit (milliseconds, in `limit`; none for a writer).
int wait_while_busy(void* limit, int calls) {
    // The limit in milliseconds travels inside the context pointer itself, not behind it.
    const auto limit_ms = reinterpret_cast<std::intptr_t>(limit);
    static constexpr int kStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int kSteps = static_cast<int>(std::size(kStepsMs));
    int waited = 0;
    // `waited` estimates the time already spent over the first `calls` retries. For example, calls
    // = 3 gives 1+2+5 = 8 ms waited and a next step of 10 ms, 18 ms in all; from call 12 on (all
    // steps add up to 328 ms) each further retry adds 100 ms, so calls = 14 gives 528 ms.
    for (int i = 0; i < std::min(calls, kSteps); ++i) waited += kStepsMs[i];
    if (calls >= kSteps) waited += (calls - kSteps) * kStepsMs[kSteps - 1];
    const int step = kStepsMs[std::min(calls, kSteps - 1)];
    // Returning 0 makes SQLite give up with SQLITE_BUSY, so a limit of 0 gives up on the first
    // call without sleeping.
    if (waited + step > limit_ms) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    return 1;
}

}  // namespace

// ---- Connection ------------------------------------------------------------

void Connection::Closer::operator()(sqlite3* db) const {
    // Every statement is finalized by its owner before the connection goes.
    sqlite3_close_v2(db);
}

DbResult<Connection> Connection::open_with(const std::filesystem::path& path, int flags,
                                           std::chrono::milliseconds busy) {
    // Without the library's mutex a connection relies on the threading support
    // of the build; a single-thread build cannot serve our threads at all.
    if (sqlite3_threadsafe() == 0) return DbError{SQLITE_MISUSE, "SQLite was built without thread support"};
    sqlite3* raw = nullptr;
    // SQLITE_OPEN_URI also lets `path` be a file: URI; SQLITE_OPEN_NOMUTEX drops the
    // per-connection mutex.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection connection(raw);  // owns the handle also when opening failed
    if (rc != SQLITE_OK) {
        // SQLite returns no handle only when it could not allocate one; in that case only the
        // generic text of the code is available.
        if (raw == nullptr) return DbError{rc, sqlite3_errstr(rc)};
        // Extended codes are switched on before the error is read, so even a failed open reports
        // its extended code.
        sqlite3_extended_result_codes(raw, 1);
        return DbError{sqlite3_extended_errcode(raw), sqlite3_errmsg(raw)};
    }
    sqlite3_extended_result_codes(raw, 1);
    // The limit rides in the handler's context pointer: nothing to keep alive.
    const int busy_rc =
        sqlite3_busy_handler(raw, &wait_while_busy, reinterpret_cast<void*>(static_cast<std::intptr_t>(busy.count())));
    if (busy_rc != SQLITE_OK) return make_error(raw, busy_rc);
    return connection;
}

DbResult<Connection> Connection::open(const std::filesystem::path& path) {
    auto connection = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kWriteBusyWait);
    if (!connection) return connection;
    // Sets how many WAL pages may accumulate before SQLite checkpoints automatically on commit.
    const int checkpoint_rc = sqlite3_wal_autocheckpoint(connection->handle(), kWalCheckpointPages);
    if (checkpoint_rc != SQLITE_OK) return connection->error(checkpoint_rc);
    return connection;
}

DbResult<Connection> Connection::open_read_only(const std::filesystem::path& path) {
    auto connection = open_with(path, SQLITE_OPEN_READONLY, kReadBusyTimeout);
    if (!connection) return connection;
    // A negative cache_size is read by SQLite as a size in KiB rather than in pages.
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(kReadCacheKiB);
    if (auto done = connection->exec(cache.c_str()); !done) return done.error();
    return connection;
}

DbResult<void> Connection::exec(const char* sql) {
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return make_error(db_.get(), rc);
    return {};
}

DbResult<void> Connection::check_writable() {
    // sqlite3_db_readonly answers from how the file was opened; the write below also proves the
    // file can actually be locked and written.
    if (sqlite3_db_readonly(db_.get(), "main") != 0) return DbError{SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY)};
    std::int64_t value = 0;
    {  // the read statement must be gone before the write
        auto version = prepare("PRAGMA user_version");
        if (!version) return version.error();
        auto row = version->step();
        if (!row) return row.error();
        if (*row) value = version->column_int64(0);
    }
    // Writing back the value just read changes nothing in the file, yet it takes the write lock
    // and commits a transaction, which fails when the database cannot be written.
    const std::string write = "BEGIN IMMEDIATE; PRAGMA user_version = " + std::to_string(value) + "; COMMIT;";
    if (auto done = exec(write.c_str()); !done) {
        (void)exec("ROLLBACK");
        return done.error();
    }
    return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
    // A cached statement is removed from the cache while in use, so two live Statements never
    // share one sqlite3_stmt.
    if (sqlite3_stmt* cached = cache_->take(sql)) return Statement(db_.get(), cached, cache_.get());
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The length is passed, so `sql` need not be null-terminated; `tail` marks where the first
    // statement ended.
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    // The Statement owns `raw` before any check, so on every error below it is finalized; the
    // cache is attached only on success, which keeps faulty statements out of the cache.
    Statement statement(db_.get(), raw);
    if (rc != SQLITE_OK) return make_error(db_.get(), rc);
    // SQLite gives no statement for text that is only white space or comments.
    if (raw == nullptr) return DbError{SQLITE_MISUSE, "empty statement"};
    const std::string rest(tail, sql.data() + sql.size());
    // Text after the first statement is rejected unless it is only white space; this check does
    // not accept a trailing comment.
    if (!only_white_space(rest.c_str())) return DbError{SQLITE_MISUSE, "more than one statement"};
    statement.stmt_.get_deleter().cache = cache_.get();
    return statement;
}

// ---- StatementCache --------------------------------------------------------

StatementCache::~StatementCache() {
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
    auto found = idle_.find(sql);
    if (found == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = found->second;
    idle_.erase(found);
    return stmt;
}

void StatementCache::give_back(sqlite3_stmt* stmt) {
    // Reset ends any read the statement still had open; the text is the one
    // it was prepared from, so a later prepare of the same text finds it.
    sqlite3_reset(stmt);
    // Bindings are cleared so a reused statement cannot silently keep values from its last use.
    sqlite3_clear_bindings(stmt);
    const char* sql = sqlite3_sql(stmt);
    // The statement is finalized instead of kept when SQLite has no text for it, when the cache is
    // full, or when an idle statement with the same text is already stored.
    if (sql == nullptr || idle_.size() >= kCapacity || !idle_.emplace(sql, stmt).second) sqlite3_finalize(stmt);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_.get());
}

DbError Connection::error(int rc) const {
    return make_error(db_.get(), rc);
}

// ---- Statement -------------------------------------------------------------

std::string_view column_type_name(ColumnType type) {
    switch (type) {
    case ColumnType::integer: return "Integer";
    case ColumnType::real: return "Real";
    case ColumnType::text: return "Text";
    case ColumnType::blob: return "Blob";
    case ColumnType::null: return "Null";
    }
    // Reached only for a value outside the enum's listed members.
    return "Null";
}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const {
    if (cache != nullptr) {
        cache->give_back(stmt);
    } else {
        sqlite3_finalize(stmt);
    }
}

DbResult<void> Statement::bind(int index, std::string_view text) {
    // An empty view may carry a null pointer, which SQLite would bind as NULL.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive the call.
    const int rc = sqlite3_bind_text64(stmt_.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return make_error(db_, rc);
    return {};
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
    if (rc != SQLITE_OK) return make_error(db_, rc);
    return {};
}

DbResult<void> Statement::bind_null(int index) {
    const int rc = sqlite3_bind_null(stmt_.get(), index);
    if (rc != SQLITE_OK) return make_error(db_, rc);
    return {};
}

DbResult<void> Statement::bind(int index, const std::optional<std::string>& text) {
    if (!text) return bind_null(index);
    return bind(index, std::string_view(*text));
}

DbResult<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return make_error(db_, rc);
}

DbResult<std::int64_t> Statement::execute() {
    // Any rows are stepped through and dropped until SQLITE_DONE or an error.
    for (;;) {
        auto row = step();
        if (!row) return row.error();
        if (!*row) break;
    }
    // The connection's count of rows changed by its most recent INSERT, UPDATE or DELETE.
    return sqlite3_changes64(db_);
}

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
    }
}

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_.get(), column);
    return name != nullptr ? name : "";
}

std::string Statement::column_text(int column) const {
    // The text is fetched before its byte count, the order SQLite requires for the count to match
    // the returned text; a NULL column gives a null pointer and an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
    const int size = sqlite3_column_bytes(stmt_.get(), column);
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(size));
}

std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_.get(), column);
}

// ---- Transaction -----------------------------------------------------------

DbResult<Transaction> Transaction::begin(Connection& connection, const char* begin_sql) {
    auto started = connection.exec(begin_sql);
    if (!started) return started.error();
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    // The moved-from Transaction loses its connection, so only one object ever rolls back or
    // commits.
    other.connection_ = nullptr;
}

Transaction::~Transaction() {
    rollback();
}

DbResult<void> Transaction::commit() {
    // Reached after a successful commit, an explicit rollback or a move.
    if (connection_ == nullptr) return DbError{SQLITE_MISUSE, "no transaction is active"};
    auto done = connection_->exec("COMMIT");
    // A failed COMMIT (busy) leaves the transaction open; the destructor rolls it back.
    if (done) connection_ = nullptr;
    return done;
}

void Transaction::rollback() {
    if (connection_ == nullptr) return;
    // SQLite may have rolled back by itself after an error (e.g. SQLITE_FULL).
    if (sqlite3_get_autocommit(connection_->handle()) == 0) {
        sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    connection_ = nullptr;
}

}  // namespace quorvane::storage
