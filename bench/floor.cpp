// The floor of one alert for `make bench`: the least work any relay must do for
// one alert on this machine, to set the core's figures against. It takes its
// alerts the way the core does, as one socket.io@2 client of the bench's feed
// (Engine.IO 3 over a plain WebSocket, one namespace, its own pings), makes the
// core's storage work for each (the same statements, in the same transactions
// and order, on the same two connections to one WAL database, with the same
// schema and log checkpoint interval) and one HTTPS POST of a tip over a single
// kept-alive connection.
//
// Why a WebSocket and not a pipe: the bench stamps an alert when its feed emits
// it and again when the tip arrives. Fed through a pipe, the floor skipped the
// Socket.IO encoding, the loopback TCP hop and the WebSocket framing that the
// core pays on every alert (about a quarter of a millisecond here), so the
// floor was no longer a like-for-like lower bound. Now both are sent the alert
// by the same emit on the same server, each in a namespace of its own, and
// both clocks are the driver's.
//
// Usage: bench-floor <database> <tips-port> <ca.pem> <feed-port> <namespace>
//   The tips server is https://127.0.0.1:<tips-port>/, trusted through <ca.pem>;
//   the feed is ws://127.0.0.1:<feed-port>/socket.io/, namespace "/<receiver>".
// For each "alert" event (the bench's payload: id, receiver_id, nickname,
// message, amount in grosze, created_at, source):
//   1. the message row, on the message connection:
//        BEGIN IMMEDIATE; INSERT OR IGNORE the row; COMMIT
//   2. the claim, on the de-duplication connection:
//        BEGIN IMMEDIATE; look the id up; insert it as pending; COMMIT
//   3. the duplicate lock: the last delivered fingerprint, read from the store
//      (de-duplication connection, no transaction) for the first alert only and
//      kept in memory after each delivery, as the core does
//   4. POST the tip with the alert's message and read the whole reply
//   5. the outcome, on the message connection:
//        BEGIN IMMEDIATE; mark the claim delivered with the fingerprint;
//        mark the message sent; COMMIT
// Writes "READY" once the database is open, the TLS connection is up and the
// feed has accepted the namespace; nothing per alert. Any failure is written as
// "FAIL <text>" and ends the program with status 1: the bench then reports the
// floor as missing. SIGTERM or SIGINT ends it with status 0.
//
// The stores' start-up work (the table check, the first-write check, the purge
// of old claims, the recovery reads) comes before the first alert and is left
// out. One thread: the feed is read asynchronously (so the Engine.IO pings go
// out while it waits), and each alert is handled right in the read's handler,
// blocking, before the next frame is read: nothing here may cost more than the
// work itself. Statements are prepared once (the core keeps its prepared
// statements too).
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
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sqlite3.h>

namespace {

// The core's schema batches, text for text, in the order it opens its stores:
// the de-duplication store, then the message store.
constexpr const char* kDedupSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS delivered_alerts (alert_id TEXT PRIMARY KEY, delivered_at TEXT NOT NULL, "
    "state TEXT NOT NULL DEFAULT 'delivered', claimed_at TEXT, donation_fingerprint TEXT);"
    "CREATE INDEX IF NOT EXISTS delivered_alerts_last_fingerprint ON delivered_alerts "
    "(delivered_at, donation_fingerprint) WHERE state = 'delivered' AND donation_fingerprint IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS delivered_alerts_delivered_at ON delivered_alerts (delivered_at);";
constexpr const char* kMessagesSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS messages (message_id TEXT PRIMARY KEY, received_at TEXT NOT NULL, "
    "date_message TEXT, nickname TEXT NOT NULL, email TEXT, message TEXT, amount TEXT, goal_title TEXT, "
    "goal_id TEXT, user_tag TEXT, is_test INTEGER NOT NULL DEFAULT 0, resent INTEGER NOT NULL DEFAULT 0, "
    "source TEXT, received_se INTEGER NOT NULL DEFAULT 0, error TEXT);"
    "CREATE INDEX IF NOT EXISTS messages_newest_first ON messages (received_at, message_id);"
    "CREATE INDEX IF NOT EXISTS messages_unfinished ON messages (received_at, message_id) "
    "WHERE received_se = 0 AND error IS NULL;"
    "CREATE TABLE IF NOT EXISTS unreported_marks (message_id TEXT PRIMARY KEY, reason TEXT NOT NULL);";

// The core's statements for one alert, in the order it runs them.
constexpr const char* kInsertMessage =
    "INSERT OR IGNORE INTO messages (message_id, received_at, date_message, nickname, email, message, amount, "
    "goal_title, goal_id, user_tag, is_test, resent, source, received_se, error) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, ?14)";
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

// Connection settings of the core's stores: SQLite's own busy waits up to this
// long (never met here, where one thread uses the two connections in turn),
// and a log checkpoint after a commit that leaves the log this many pages long.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kWalCheckpointPages = 200;
constexpr int kSocketTimeoutSeconds = 30;

[[noreturn]] void fail(const std::string& text) {
    std::cout << "FAIL " << text << std::endl;
    std::exit(1);
}

// The core's stored time stamp: UTC RFC 3339 with nanoseconds and "+00:00".
std::string now_text() {
    const auto now = std::chrono::system_clock::now();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(nanos / 1000000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos % 1000000000));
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

// Opens a connection as the core's stores do: same flags, busy waits,
// checkpoint interval and schema batch.
Db open_db(const std::string& path, const char* schema) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) fail(std::string("open: ") + sqlite3_errstr(rc));
    sqlite3_extended_result_codes(raw, 1);
    if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) fail(std::string("busy wait: ") + sqlite3_errmsg(raw));
    if (sqlite3_wal_autocheckpoint(raw, kWalCheckpointPages) != SQLITE_OK) {
        fail(std::string("checkpoint interval: ") + sqlite3_errmsg(raw));
    }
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

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Makes a statement ready for its next use, as the core's statement cache does.
void reset(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// Steps a statement to its end, discarding any rows.
void run(sqlite3* db, sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(std::string("step: ") + sqlite3_errmsg(db));
    reset(s);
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

// The fields of an alert event that the storage work and the tip use.
struct Alert {
    std::string id, receiver_id, nickname, message, created_at, source;
    long long grosze = 0;
};

// The alert in an event's payload object; a missing or mistyped field fails.
Alert alert_from(const nlohmann::json& payload) {
    try {
        Alert alert{payload.at("id").get<std::string>(),       payload.at("receiver_id").get<std::string>(),
                    payload.at("nickname").get<std::string>(), payload.at("message").get<std::string>(),
                    payload.at("created_at").get<std::string>(), payload.at("source").get<std::string>(),
                    payload.at("amount").get<long long>()};
        // Stored as the core stores a UTC time: "+00:00" for "Z".
        if (alert.created_at.ends_with('Z')) alert.created_at.replace(alert.created_at.size() - 1, 1, "+00:00");
        return alert;
    } catch (const nlohmann::json::exception& e) {
        fail(std::string("alert payload: ") + e.what());
    }
}

struct Floor {
    // Opened in the core's order: the de-duplication store's connection first.
    Db dedup_db;     // the de-duplication store's connection
    Db messages_db;  // the message store's connection
    Statement insert_message, find_claim, insert_claim, last_fingerprint, mark_delivered, mark_sent;
    TipsConnection tips;
    // The duplicate lock's last delivered fingerprint once read or delivered;
    // before that it comes from the store.
    std::optional<std::string> last_delivered;

    Floor(const std::string& db_path, int port, const std::string& ca_file)
        : dedup_db(open_db(db_path, kDedupSchema)),
          messages_db(open_db(db_path, kMessagesSchema)),
          insert_message(prepare(messages_db.get(), kInsertMessage)),
          find_claim(prepare(dedup_db.get(), kFindClaim)),
          insert_claim(prepare(dedup_db.get(), kInsertClaim)),
          last_fingerprint(prepare(dedup_db.get(), kLastFingerprint)),
          mark_delivered(prepare(messages_db.get(), kMarkDelivered)),
          mark_sent(prepare(messages_db.get(), kMarkSent)),
          tips(port, ca_file) {
        tips.connect();
    }

    void handle(const Alert& alert) {
        char amount[32];
        std::snprintf(amount, sizeof amount, "%lld.%02lld", alert.grosze / 100, alert.grosze % 100);
        std::string nickname = alert.nickname;
        for (char& c : nickname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string fingerprint =
            alert.receiver_id + "|" + nickname + "|" + std::to_string(alert.grosze) + "|" + alert.message;

        store_message(alert, amount);
        claim(alert.id);

        if (!last_delivered) read_last_delivered();
        if (last_delivered && *last_delivered == fingerprint) fail("duplicate lock held for " + alert.id);

        send_tip(alert.message, amount);

        record_delivered(alert.id, fingerprint);
        last_delivered = fingerprint;
    }

private:
    // The message row, in a transaction of its own on the message connection.
    void store_message(const Alert& alert, const char* amount) {
        const std::string now = now_text();
        sqlite3* db = messages_db.get();
        exec(db, "BEGIN IMMEDIATE");
        sqlite3_stmt* s = insert_message.get();
        bind_text(s, 1, alert.id);
        bind_text(s, 2, now);
        bind_text(s, 3, alert.created_at);
        bind_text(s, 4, alert.nickname);
        sqlite3_bind_null(s, 5);
        bind_text(s, 6, alert.message);
        bind_text(s, 7, amount);
        sqlite3_bind_null(s, 8);
        sqlite3_bind_null(s, 9);
        sqlite3_bind_null(s, 10);
        sqlite3_bind_int64(s, 11, 0);
        sqlite3_bind_int64(s, 12, 0);
        bind_text(s, 13, alert.source);
        sqlite3_bind_null(s, 14);
        run(db, s);
        exec(db, "COMMIT");
    }

    // The claim on the de-duplication connection: the write lock first, then
    // the look-up and the pending row.
    void claim(const std::string& id) {
        const std::string now = now_text();
        sqlite3* db = dedup_db.get();
        exec(db, "BEGIN IMMEDIATE");
        bind_text(find_claim.get(), 1, id);
        const int found = sqlite3_step(find_claim.get());
        if (found == SQLITE_ROW) fail("alert id claimed twice: " + id);
        if (found != SQLITE_DONE) fail(std::string("claim look-up: ") + sqlite3_errmsg(db));
        reset(find_claim.get());
        bind_text(insert_claim.get(), 1, id);
        bind_text(insert_claim.get(), 2, now);
        run(db, insert_claim.get());
        exec(db, "COMMIT");
    }

    void read_last_delivered() {
        sqlite3_stmt* s = last_fingerprint.get();
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_TEXT) {
            last_delivered = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            fail(std::string("last fingerprint: ") + sqlite3_errmsg(dedup_db.get()));
        }
        reset(s);
    }

    // The bench's messages ("bench <sequence>") need no JSON escaping.
    void send_tip(const std::string& message, const char* amount) {
        const std::string body = std::string("{\"amount\":") + amount + ",\"currency\":\"PLN\",\"imported\":true,"
                                 "\"message\":\"" + message + "\",\"provider\":\"Tipply\",\"user\":{\"email\":"
                                 "\"bench-alerts@example.com\",\"userId\":\"bench\",\"username\":\"Bench\"}}";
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
    }

    // The outcome, both marks in one transaction on the message connection.
    void record_delivered(const std::string& id, const std::string& fingerprint) {
        const std::string now = now_text();
        sqlite3* db = messages_db.get();
        exec(db, "BEGIN IMMEDIATE");
        bind_text(mark_delivered.get(), 1, id);
        bind_text(mark_delivered.get(), 2, now);
        bind_text(mark_delivered.get(), 3, fingerprint);
        run(db, mark_delivered.get());
        bind_text(mark_sent.get(), 1, id);
        run(db, mark_sent.get());
        exec(db, "COMMIT");
    }
};

// ---------------------------------------------------------------- the feed

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// One socket.io@2 client in one namespace: Engine.IO 3 packets in WebSocket text
// frames. It joins at construction (blocking: nothing else is due then), then
// reads on the io_context, handing each "alert" event to the floor, and sends
// the Engine.IO ping the server expects every ping interval.
class FeedClient {
public:
    FeedClient(asio::io_context& io, int port, std::string ns, Floor& floor)
        : ws_(io), timer_(io), ns_(std::move(ns)), event_prefix_("42" + ns_ + ","), floor_(floor) {
        const asio::ip::tcp::endpoint feed(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
        ws_.next_layer().connect(feed);
        ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/socket.io/?EIO=3&transport=websocket");

        const std::string open = read_text();  // 0{"sid":...,"pingInterval":...}
        if (!open.starts_with('0')) fail("feed: no open packet: " + open.substr(0, 40));
        const auto interval = nlohmann::json::parse(open.substr(1), nullptr, false).value("pingInterval", 0LL);
        if (interval <= 0) fail("feed: no ping interval: " + open.substr(0, 80));
        ping_interval_ = std::chrono::milliseconds(interval);

        ws_.write(asio::buffer("40" + ns_ + ","));
        for (;;) {  // the root namespace's "40" may come first
            const std::string text = read_text();
            if (text == "40" + ns_ || text == "40" + ns_ + ",") break;
            if (text.starts_with("44" + ns_)) fail("feed: namespace refused: " + text);
        }
    }

    void run() {
        read();
        ping();
    }

private:
    std::string read_text() {
        buffer_.clear();
        ws_.read(buffer_);
        return std::string(text());
    }

    // The frame just read.
    std::string_view text() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    void read() {
        buffer_.clear();
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) fail("feed: " + ec.message());
            const std::string_view frame = text();
            if (frame.starts_with(event_prefix_)) on_event(frame.substr(event_prefix_.size()));
            else if (frame.starts_with('1') || frame.starts_with("41" + ns_)) fail("feed: closed by the server");
            read();
        });
    }

    // ["alert", {...}]; other events are not the floor's.
    void on_event(std::string_view json) {
        const auto event = nlohmann::json::parse(json, nullptr, false);
        if (!event.is_array() || event.size() < 2 || event[0] != "alert") return;
        floor_.handle(alert_from(event[1]));
    }

    void ping() {
        timer_.expires_after(ping_interval_);
        timer_.async_wait([this](beast::error_code ec) {
            if (ec) return;
            ws_.async_write(asio::buffer(kPing), [this](beast::error_code ec, std::size_t) {
                if (ec) fail("feed ping: " + ec.message());
                ping();
            });
        });
    }

    static constexpr std::string_view kPing = "2";
    websocket::stream<asio::ip::tcp::socket> ws_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::chrono::milliseconds ping_interval_{0};
    const std::string ns_;
    const std::string event_prefix_;
    Floor& floor_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: bench-floor <database> <tips-port> <ca.pem> <feed-port> <namespace>\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed connection is an error value, not a death
    Floor floor(argv[1], std::atoi(argv[2]), argv[3]);
    asio::io_context io;
    std::optional<FeedClient> feed;
    try {
        feed.emplace(io, std::atoi(argv[4]), argv[5], floor);
    } catch (const std::exception& e) {
        fail(std::string("feed: ") + e.what());
    }
    asio::signal_set stop(io, SIGTERM, SIGINT);
    stop.async_wait([&io](beast::error_code, int) { io.stop(); });
    std::cout << "READY" << std::endl;
    feed->run();
    io.run();
    return 0;
}
