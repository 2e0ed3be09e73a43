// The floor of one alert for `make bench`: the least work any relay must do for
// one alert on this machine, to set the core's figures against. It makes the
// SQLite statements and commits the core makes for one alert, on two
// connections to one WAL database (the message store and the de-duplication
// store each have their own), in the core's order, and one HTTPS POST of a tip
// over a single kept-alive connection.
//
// Usage: bench-floor <database> <port> <ca.pem>
//   The tips server is https://127.0.0.1:<port>/, trusted through <ca.pem>.
// Standard input: one alert per line, "<alert-id> <sequence>". For each:
//   1. INSERT OR IGNORE the message row                          (commit 1)
//   2. claim: BEGIN IMMEDIATE, look the id up, insert, COMMIT   (commit 2)
//   3. read the last delivered fingerprint (the duplicate lock)
//   4. POST the tip, message "bench <sequence>", and read the whole reply
//   5. mark the claim delivered with the fingerprint            (commit 3)
//   6. mark the message sent                                    (commit 4)
// then writes "DONE <sequence>". Writes "READY" once the database is open and
// the TLS connection is up. Any failure is written as "FAIL <text>" and ends the
// program with status 1: the bench then reports the floor as missing.
//
// Single-threaded and blocking on purpose: nothing here may cost more than the
// work itself. Statements are prepared once (a cost the core may also avoid).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sqlite3.h>

namespace {

// The core's schema batches (message store, then de-duplication store).
constexpr const char* kMessagesSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA busy_timeout=5000;"
    "CREATE TABLE IF NOT EXISTS messages (message_id TEXT PRIMARY KEY, received_at TEXT NOT NULL, "
    "date_message TEXT, nickname TEXT NOT NULL, email TEXT, message TEXT, amount TEXT, goal_title TEXT, "
    "goal_id TEXT, user_tag TEXT, is_test INTEGER NOT NULL DEFAULT 0, resent INTEGER NOT NULL DEFAULT 0, "
    "source TEXT, received_se INTEGER NOT NULL DEFAULT 0, error TEXT);";
constexpr const char* kDedupSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA busy_timeout=5000;"
    "CREATE TABLE IF NOT EXISTS delivered_alerts (alert_id TEXT PRIMARY KEY, delivered_at TEXT NOT NULL, "
    "state TEXT NOT NULL DEFAULT 'delivered', claimed_at TEXT, donation_fingerprint TEXT);";

// The core's statements for one alert, in the order it runs them.
constexpr const char* kInsertMessage =
    "INSERT OR IGNORE INTO messages (message_id, received_at, date_message, nickname, email, message, amount, "
    "goal_title, goal_id, user_tag, is_test, resent, source, received_se, error) "
    "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, NULL)";
constexpr const char* kFindClaim = "SELECT state, claimed_at FROM delivered_alerts WHERE alert_id = ?1";
constexpr const char* kInsertClaim =
    "INSERT INTO delivered_alerts (alert_id, delivered_at, state, claimed_at) VALUES (?1, ?2, 'pending', ?2)";
constexpr const char* kLastFingerprint =
    "SELECT donation_fingerprint FROM delivered_alerts WHERE state = 'delivered' AND "
    "donation_fingerprint IS NOT NULL ORDER BY delivered_at DESC LIMIT 1";
constexpr const char* kMarkDelivered =
    "INSERT INTO delivered_alerts (alert_id, delivered_at, state, claimed_at, donation_fingerprint) "
    "VALUES (?1, ?2, 'delivered', NULL, ?3) ON CONFLICT(alert_id) DO UPDATE SET "
    "delivered_at = excluded.delivered_at, state = 'delivered', claimed_at = NULL, "
    "donation_fingerprint = COALESCE(excluded.donation_fingerprint, delivered_alerts.donation_fingerprint)";
constexpr const char* kMarkSent = "UPDATE messages SET received_se = 1, error = NULL WHERE message_id = ?1";

constexpr int kBusyTimeoutMs = 5000;
constexpr int kSocketTimeoutSeconds = 30;

[[noreturn]] void fail(const std::string& text) {
    std::cout << "FAIL " << text << std::endl;
    std::exit(1);
}

// UTC RFC 3339 with microseconds, like the core's stored time stamps.
std::string now_text() {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1000000));
    return text;
}

// ---------------------------------------------------------------- SQLite

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Opens a connection as the core's stores do (same flags, busy timeout, schema).
Db open_db(const std::string& path, const char* schema) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) fail(std::string("open: ") + sqlite3_errstr(rc));
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (sqlite3_exec(raw, schema, nullptr, nullptr, nullptr) != SQLITE_OK) fail(std::string("schema: ") + sqlite3_errmsg(raw));
    return db;
}

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(std::string("prepare: ") + sqlite3_errmsg(db));
    return Statement(raw);
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(std::string(sql) + ": " + sqlite3_errmsg(db));
}

void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Steps a statement to its end (rows are read by the caller before this when wanted).
void run(sqlite3* db, sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(std::string("step: ") + sqlite3_errmsg(db));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// ---------------------------------------------------------------- HTTPS

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

std::string ssl_error_text() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "TLS error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// One TLS connection to 127.0.0.1:<port>, kept alive across requests and made
// again only when the server has closed it.
class TipsConnection {
public:
    TipsConnection(int port, const std::string& ca_file) : port_(port), ctx_(SSL_CTX_new(TLS_client_method())) {
        if (!ctx_) fail(ssl_error_text());
        if (SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr) != 1) fail(ssl_error_text());
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    }
    TipsConnection(const TipsConnection&) = delete;
    TipsConnection& operator=(const TipsConnection&) = delete;
    ~TipsConnection() { close(); }

    void connect() {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail("socket");
        timeval limit{kSocketTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_) fail(ssl_error_text());
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1");
        SSL_set_fd(ssl_.get(), fd_);
        if (SSL_connect(ssl_.get()) != 1) fail("handshake: " + ssl_error_text());
    }

    // Sends one request and reads its whole reply (Content-Length bodies only);
    // the HTTP status, or 0 when the connection was found closed.
    int exchange(const std::string& request) {
        if (!write_all(request)) return 0;
        std::string head;
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!read_some()) return 0;
        }
        head = buffer_.substr(0, head_end);
        buffer_.erase(0, head_end + 4);
        if (head.rfind("HTTP/1.1 ", 0) != 0) fail("reply: " + head.substr(0, 40));
        const int status = std::atoi(head.c_str() + 9);
        std::size_t length = 0;
        for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            constexpr std::string_view name = "content-length:";
            std::string line = head.substr(at + 2, name.size());
            for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (line == name) length = std::strtoull(head.c_str() + at + 2 + name.size(), nullptr, 10);
        }
        while (buffer_.size() < length) {
            if (!read_some()) fail("reply cut short");
        }
        buffer_.erase(0, length);
        return status;
    }

private:
    bool write_all(const std::string& data) {
        if (!ssl_) return false;
        std::size_t sent = 0;
        while (sent < data.size()) {
            const int n = SSL_write(ssl_.get(), data.data() + sent, static_cast<int>(data.size() - sent));
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool read_some() {
        char chunk[16384];
        const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void close() {
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    int port_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    int fd_ = -1;
    std::string buffer_;
};

// ---------------------------------------------------------------- one alert

struct Floor {
    Db messages_db;  // the message store's connection
    Db dedup_db;     // the de-duplication store's connection
    Statement insert_message, find_claim, insert_claim, last_fingerprint, mark_delivered, mark_sent;
    TipsConnection tips;

    Floor(const std::string& db_path, int port, const std::string& ca_file)
        : messages_db(open_db(db_path, kMessagesSchema)),
          dedup_db(open_db(db_path, kDedupSchema)),
          insert_message(prepare(messages_db.get(), kInsertMessage)),
          find_claim(prepare(dedup_db.get(), kFindClaim)),
          insert_claim(prepare(dedup_db.get(), kInsertClaim)),
          last_fingerprint(prepare(dedup_db.get(), kLastFingerprint)),
          mark_delivered(prepare(dedup_db.get(), kMarkDelivered)),
          mark_sent(prepare(messages_db.get(), kMarkSent)),
          tips(port, ca_file) {
        tips.connect();
    }

    void handle(const std::string& id, const std::string& sequence) {
        const std::string message = "bench " + sequence;
        const std::string amount = sequence + ".00";
        const std::string nickname = "Bench";

        std::string now = now_text();
        sqlite3_stmt* s = insert_message.get();
        bind_text(s, 1, id);
        bind_text(s, 2, now);
        bind_text(s, 3, now);
        bind_text(s, 4, nickname);
        bind_text(s, 5, message);
        bind_text(s, 6, amount);
        sqlite3_bind_null(s, 7);
        sqlite3_bind_null(s, 8);
        sqlite3_bind_null(s, 9);
        sqlite3_bind_int64(s, 10, 0);
        sqlite3_bind_int64(s, 11, 0);
        bind_text(s, 12, "tipply");
        run(messages_db.get(), s);

        now = now_text();
        exec(dedup_db.get(), "BEGIN IMMEDIATE");
        bind_text(find_claim.get(), 1, id);
        if (sqlite3_step(find_claim.get()) == SQLITE_ROW) fail("alert id claimed twice: " + id);
        sqlite3_reset(find_claim.get());
        sqlite3_clear_bindings(find_claim.get());
        bind_text(insert_claim.get(), 1, id);
        bind_text(insert_claim.get(), 2, now);
        run(dedup_db.get(), insert_claim.get());
        exec(dedup_db.get(), "COMMIT");

        (void)sqlite3_step(last_fingerprint.get());
        sqlite3_reset(last_fingerprint.get());

        const std::string body = "{\"amount\":" + sequence + ",\"currency\":\"PLN\",\"imported\":true,\"message\":\"" +
                                 message + "\",\"provider\":\"Tipply\",\"user\":{\"email\":\"bench-alerts@example.com\","
                                 "\"userId\":\"bench\",\"username\":\"Bench\"}}";
        const std::string request = "POST /kappa/v2/tips/channel-bench HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Accept: application/json\r\nContent-Type: application/json\r\n"
                                    "Authorization: Bearer bench\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        int status = tips.exchange(request);
        if (status == 0) {  // the server closed the idle connection: one fresh one
            tips.connect();
            status = tips.exchange(request);
        }
        if (status != 200) fail("tip answered " + std::to_string(status));

        now = now_text();
        const std::string fingerprint = "bench|bench|" + sequence + "|" + message;
        bind_text(mark_delivered.get(), 1, id);
        bind_text(mark_delivered.get(), 2, now);
        bind_text(mark_delivered.get(), 3, fingerprint);
        run(dedup_db.get(), mark_delivered.get());

        bind_text(mark_sent.get(), 1, id);
        run(messages_db.get(), mark_sent.get());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: bench-floor <database> <port> <ca.pem>\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed connection is an error value, not a death
    Floor floor(argv[1], std::atoi(argv[2]), argv[3]);
    std::cout << "READY" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string id, sequence;
        if (!(fields >> id >> sequence)) fail("bad input line: " + line);
        floor.handle(id, sequence);
        std::cout << "DONE " << sequence << std::endl;
    }
    return 0;
}
