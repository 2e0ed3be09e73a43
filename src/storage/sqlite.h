#pragma once
// A thin RAII layer over the SQLite C interface: one connection, its prepared
// statements and its transactions, with every SQLite result code translated
// into a `DbError` value that keeps SQLite's own message text.
//
// Threading: a connection is opened without the library's per-connection mutex,
// so a `Connection` and everything made from it must be used by one thread at a
// time; the stores guard each connection with a mutex of their own.
//
// Lifetimes: a `Statement` and a `Transaction` borrow their `Connection`, which
// must outlive them. Nothing here throws; failures are `DbError` values.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane::storage {

// A database failure. `code` is SQLite's extended result code, or 0 for a value
// that this program could not read from a row (see `read_error`). `message` is
// SQLite's text for the failure (sqlite3_errmsg / sqlite3_errstr) or our own
// read-error text; it is the display text of the error.
struct DbError {
    // Not an aggregate on purpose: `result<bool, DbError>` must not take a bool
    // or an integer as an error.
    DbError() = default;
    DbError(int code, std::string message) : code(code), message(std::move(message)) {}

    int code = 0;
    std::string message;

    const std::string& display() const { return message; }
    // Another connection held the lock past the busy timeout (SQLITE_BUSY*).
    bool is_busy() const;
    // A stored value did not fit the field it is read into.
    bool is_read_error() const { return code == 0; }

    static DbError read_error(std::string message) { return DbError{0, std::move(message)}; }
};

// Lets `result<T, DbError>::value()` report a failure (only a bug reaches it).
[[noreturn]] void throw_exception_from_error(const DbError& e, const boost::source_location& loc);

template <class T>
using DbResult = boost::system::result<T, DbError>;

// A writing connection never waits for a write lock held elsewhere: a
// statement that meets one fails at once as busy. The program's own
// connections never meet each other's locks (one mutex, store_common.h), so
// only another program holds it; a wait for it would hold up the thread the
// write runs on, which relays or the API share. The write-behind list
// (services/write_behind.h) journals such a write and retries it off those
// threads instead.
inline constexpr std::chrono::milliseconds kWriteBusyWait{0};

// After a commit that leaves the write-ahead log this many pages long, the
// connection checkpoints it, so the log is reused from its start instead of
// growing. SQLite's default (1000 pages, 4 MB) lets the log alone fill a small
// file system before the first checkpoint; once a full disk has stopped
// writes, catching up with them must not fill it again.
inline constexpr int kWalCheckpointPages = 200;

// How long a read-only connection waits when SQLite reports the file busy. In
// WAL mode a reader never waits for a writer (nor for another process's write
// lock); it finds the file busy only in rare moments, such as while another
// connection rebuilds the shared log index after a crash, or while a program
// holds the file in exclusive locking mode. A reader must never stall its
// caller for seconds, so it gives up soon and reports the busy error.
inline constexpr std::chrono::milliseconds kReadBusyTimeout{100};

// The page cache of one read-only connection (SQLite's default is 2 MB). The
// readers scan pages once per request and the system's file cache holds them
// anyway, so several readers need not each keep megabytes.
inline constexpr int kReadCacheKiB = 512;

class Statement;

// The prepared statements of one connection that are not in use, by their SQL
// text, so that a store's few fixed statements are parsed once, not on every
// call. Owned by its connection (which must be used by one thread at a time);
// emptied (the statements finalized) before the connection closes.
class StatementCache {
public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache();

    // A statement of exactly this text that is ready to bind, or null.
    sqlite3_stmt* take(std::string_view sql);
    // Keeps a reset statement for its next use, or finalizes it when one of
    // the same text is kept already or the cache is full.
    void give_back(sqlite3_stmt* stmt);

private:
    static constexpr std::size_t kCapacity = 64;
    std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
};

// One open database connection; closed on destruction.
class Connection {
public:
    // Opens `path` read-write, creating the file when missing, with URI file names
    // allowed, without the library's connection mutex, with extended result codes,
    // no busy wait (kWriteBusyWait) and a log checkpoint every
    // kWalCheckpointPages. Opening does not read the file yet: a file that is
    // no database fails at its first statement.
    static DbResult<Connection> open(const std::filesystem::path& path);

    // Opens an existing `path` for reading only (never creating it), with URI
    // file names allowed, without the library's connection mutex, with extended
    // result codes, a busy timeout of kReadBusyTimeout and a page cache of
    // kReadCacheKiB; setting the cache reads the schema, so a file that is no
    // database fails here. Such a connection cannot write the database; in WAL
    // mode it may create the missing `-wal` and `-shm` files, which SQLite
    // gives the mode (and owner) of the database file.
    static DbResult<Connection> open_read_only(const std::filesystem::path& path);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() = default;

    // Runs one or more statements separated by semicolons, discarding any rows.
    DbResult<void> exec(const char* sql);

    // Fails unless the main database takes a write: SQLite opens a file it may
    // not write read-only without a word, and a full disk shows only at the
    // first commit. Writes the header's user version back unchanged in its own
    // transaction.
    DbResult<void> check_writable();

    // Prepares one statement (text after the first statement is an error). A
    // statement of the same text that was used before is taken from the
    // connection's cache, reset and with its bindings cleared; every statement
    // goes back to the cache when its Statement is dropped.
    DbResult<Statement> prepare(std::string_view sql);

    // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;

    // The error for result code `rc` of the last call on this connection.
    DbError error(int rc) const;

    sqlite3* handle() const { return db_.get(); }

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    static DbResult<Connection> open_with(const std::filesystem::path& path, int flags, std::chrono::milliseconds busy);
    explicit Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}
    std::unique_ptr<sqlite3, Closer> db_;
    // Declared after db_: the cached statements are finalized before the close.
    // On the heap, so statements keep their way back when the connection moves.
    std::unique_ptr<StatementCache> cache_;
};

// The SQLite storage class of a column value.
enum class ColumnType { integer, real, text, blob, null };
std::string_view column_type_name(ColumnType type);  // "Integer", "Real", "Text", "Blob", "Null"

// One prepared statement; given back to its connection's cache (or finalized)
// on destruction, and so must not outlive the connection. Parameter and column
// indexes follow SQLite: parameters count from 1 (?1), columns from 0.
class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() = default;

    // Binding copies the value into the statement.
    DbResult<void> bind(int index, std::string_view text);
    DbResult<void> bind(int index, std::int64_t value);
    DbResult<void> bind_null(int index);
    // Binds the text, or NULL when there is none.
    DbResult<void> bind(int index, const std::optional<std::string>& text);

    // One step: true when a row is available, false when the statement is done.
    DbResult<bool> step();
    // Steps to the end (rows are discarded); returns the changed-row count.
    DbResult<std::int64_t> execute();

    ColumnType column_type(int column) const;
    std::string column_name(int column) const;
    // The value converted by SQLite; check column_type() first where a
    // conversion would hide a wrong value.
    std::string column_text(int column) const;
    std::int64_t column_int64(int column) const;

private:
    friend class Connection;
    struct Finalizer {
        StatementCache* cache = nullptr;  // none: finalized
        void operator()(sqlite3_stmt* stmt) const;
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache = nullptr)
        : db_(db), stmt_(stmt, Finalizer{cache}) {}
    sqlite3* db_;  // the owning connection; outlives the statement
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// A transaction that rolls back on destruction unless it was committed.
class Transaction {
public:
    // Starts one with `begin_sql` ("BEGIN IMMEDIATE", "BEGIN DEFERRED", ...).
    static DbResult<Transaction> begin(Connection& connection, const char* begin_sql);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    DbResult<void> commit();
    // Rolls back now; an error of the rollback itself is dropped.
    void rollback();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;  // null once committed or rolled back
};

}  // namespace quorvane::storage
