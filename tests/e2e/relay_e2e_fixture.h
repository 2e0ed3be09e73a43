#pragma once
// The end-to-end fixture: the test-hooks build of Quorvane-core in a temporary
// directory (private keyring, credentials from the environment), a real
// Socket.IO 2 feed (tests/peers/e2e_feed_server.js) that emits alerts on demand,
// and a local HTTPS fake of the StreamElements tips interface that also serves
// as the target of rule actions (tests/peers/e2e_tips_server.js), with a test CA
// and certificates made with the openssl CLI for each test. Everything listens on
// 127.0.0.1 at ports the system chooses; every wait is bounded.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "storage/messages.h"
#include "support/test_support.h"
#include "util/base64.h"

namespace qve2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The sanitizer build is slow to start and to handshake: generous, bounded waits.
inline constexpr auto kStartLimit = 90s;
inline constexpr auto kStepLimit = 45s;

inline constexpr const char* kReceiverId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kChannelId = "channel-e2e";
inline constexpr const char* kJwt = "jwt-e2e-token";

inline constexpr const char* kFarewell =
    "\n====================================\n"
    "Dzięki za skorzystanie z programu - do zobaczenia\n"
    "====================================\n";

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
    return n;
}

inline fs::path find_node() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / "node")) return fs::path(dir) / "node";
    return {};
}

struct HttpReply {
    int status = 0;
    std::string body;
};

// One HTTP/1.0 request (so the reply is neither chunked nor kept alive) over a
// fresh loopback connection to a test peer; status 0 when the peer could not be
// reached or answered nothing readable.
inline HttpReply http_exchange(int port, const std::string& method, const std::string& target,
                               const std::string& body = "") {
    HttpReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return reply;
    }
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return reply;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[8192];
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12 || head_end == std::string::npos) return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    reply.body = raw.substr(head_end + 4);
    return reply;
}

// A test CA with a leaf for 127.0.0.1/localhost, and a self-signed leaf for the
// same names, all made with the openssl CLI.
struct TestCertificates {
    fs::path ca, leaf, leaf_key, self_signed, self_signed_key;
};

inline std::string openssl(const fs::path& dir, std::vector<std::string> args) {
    qvtest::ProcessOptions opts;
    opts.args = std::move(args);
    opts.cwd = dir;
    opts.timeout = 60s;
    auto r = qvtest::run_process("/usr/bin/openssl", opts);
    return r.exit_code == 0 ? std::string() : "openssl failed: " + r.err;
}

inline std::string make_certificates(const fs::path& dir, TestCertificates& certs) {
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    auto with_key = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), ec_key.begin(), ec_key.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    qvtest::write_file(dir / "leaf.ext",
                       "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                       "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n");
    std::string failure = openssl(dir, with_key({"req", "-x509"}, {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                                                                  "-subj", "/CN=Quorvane E2E Test CA", "-addext",
                                                                  "basicConstraints=critical,CA:TRUE", "-addext",
                                                                  "keyUsage=critical,keyCertSign,cRLSign"}));
    if (failure.empty())
        failure = openssl(dir, with_key({"req"},
                                        {"-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1"}));
    if (failure.empty())
        failure = openssl(dir, {"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                                "2", "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem"});
    if (failure.empty())
        failure = openssl(dir, with_key({"req", "-x509"}, {"-keyout", "self.key", "-out", "self.pem", "-days", "2",
                                                           "-subj", "/CN=127.0.0.1", "-addext",
                                                           "subjectAltName=IP:127.0.0.1,DNS:localhost"}));
    certs = {dir / "ca.pem", dir / "leaf.pem", dir / "leaf.key", dir / "self.pem", dir / "self.key"};
    return failure;
}

// The number after "<prefix> " on the first complete output line that starts
// with it, or -1.
inline int port_from(const std::string& output, const std::string& prefix) {
    const std::string head = prefix + " ";
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        if (end == std::string::npos) break;
        if (output.compare(at, head.size(), head) == 0) return std::atoi(output.c_str() + at + head.size());
        at = end + 1;
    }
    return -1;
}

// One streamer of a multi-user run: the section "[<user>_user]" with its receiver.
struct Streamer {
    std::string user;
    std::string receiver_id;
};

struct StartOptions {
    bool serve_self_signed = false;  // the tips fake shows a self-signed certificate
    bool trust_test_ca = true;       // QUORVANE_TEST_CA_FILE names the test CA
    // macros.json beside the program (empty = none); "http://TARGET" stands for
    // the fakes' plain port, which is known only once they run.
    std::string macros;
    // Multi-user mode with one relay per streamer; empty = single-user mode with
    // the one receiver kReceiverId.
    std::vector<Streamer> streamers;
    // [streamelements] timeout_seconds and retries.
    std::string timeout_seconds = "10";
    int retries = 3;
    // The feed server's Engine.IO keep-alive; the core's pong deadline is their sum.
    int ping_interval_ms = 500;
    int ping_timeout_ms = 5000;
    // The local HTTP interface on this port; 0 = off.
    int api_port = 0;
    // The feed over wss:// with the test CA's leaf certificate (else ws://).
    bool feed_tls = false;
    // Desktop notifications on, sent to the session bus at this address; empty =
    // notifications off.
    std::string notification_bus;
};

// The delivery state of one stored message, read from the database.
struct StoredOutcome {
    bool received_se = false;
    std::optional<std::string> error;    // messages.error
    std::optional<std::string> claim;    // delivered_alerts.state ("pending", "delivered"), none without a row
};

// Every row of delivery.sqlite3 by message id, read through a read-only
// connection (the core may be running: the database is in WAL mode); none when
// the file cannot be read (yet).
inline std::optional<std::map<std::string, StoredOutcome>> read_outcomes(const fs::path& db) {
    std::error_code ec;
    if (!fs::exists(db, ec)) return std::nullopt;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) return std::nullopt;
    sqlite3_busy_timeout(conn.get(), 5000);

    auto text = [](sqlite3_stmt* stmt, int column) -> std::optional<std::string> {
        auto* value = sqlite3_column_text(stmt, column);
        if (!value) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(value));
    };
    auto each_row = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& take) {
        sqlite3_stmt* stmt_raw = nullptr;
        if (sqlite3_prepare_v2(conn.get(), sql, -1, &stmt_raw, nullptr) != SQLITE_OK) return false;
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(stmt_raw, sqlite3_finalize);
        for (;;) {
            int step = sqlite3_step(stmt.get());
            if (step == SQLITE_DONE) return true;
            if (step != SQLITE_ROW) return false;
            take(stmt.get());
        }
    };

    std::map<std::string, StoredOutcome> rows;
    // One read transaction, so both tables are seen at the same moment.
    if (sqlite3_exec(conn.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    bool ok = each_row("SELECT message_id, received_se, error FROM messages",
                       [&](sqlite3_stmt* stmt) {
                           auto& row = rows[text(stmt, 0).value_or("")];
                           row.received_se = sqlite3_column_int64(stmt, 1) != 0;
                           row.error = text(stmt, 2);
                       }) &&
              each_row("SELECT alert_id, state FROM delivered_alerts", [&](sqlite3_stmt* stmt) {
                  if (auto row = rows.find(text(stmt, 0).value_or("")); row != rows.end())
                      row->second.claim = text(stmt, 1);
              });
    sqlite3_exec(conn.get(), "COMMIT", nullptr, nullptr, nullptr);
    if (!ok) return std::nullopt;
    return rows;
}

class RelayE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::private_keyring_available()) GTEST_SKIP() << "unshare -U -r is not available here";
        node_ = find_node();
        ASSERT_FALSE(node_.empty()) << "node is not installed";
        qvtest::install_programs(dir_.path());
        if (!fs::exists(core_path())) GTEST_SKIP() << "built without QUORVANE_TEST_HOOKS";
        fs::create_directories(dir_ / "xdg");
        fs::create_directories(dir_ / "certs");
        std::string failure = make_certificates(dir_ / "certs", certs_);
        ASSERT_EQ(failure, "");
    }

    fs::path core_path() const { return dir_ / "Quorvane-core-testhooks"; }

    // Starts both peers, then the core, and waits until it has joined the
    // namespace of every receiver.
    void start(const StartOptions& options = {}) {
        options_ = options;
        start_tips(options.serve_self_signed);
        start_feed(0);
        start_core(options);
        for (const auto& receiver : receivers())
            ASSERT_TRUE(wait_log(connected_line(receiver), 1, kStartLimit)) << diagnostics();
    }

    // The receiver ids of the run, in relay order.
    std::vector<std::string> receivers() const {
        if (options_.streamers.empty()) return {kReceiverId};
        std::vector<std::string> ids;
        for (const auto& streamer : options_.streamers) ids.push_back(streamer.receiver_id);
        return ids;
    }

    void start_tips(bool self_signed) {
        qvtest::ProcessOptions opts;
        opts.args = {(qvtest::peers_dir() / "e2e_tips_server.js").string(),
                     (self_signed ? certs_.self_signed : certs_.leaf).string(),
                     (self_signed ? certs_.self_signed_key : certs_.leaf_key).string()};
        tips_ = std::make_unique<qvtest::Child>(node_, opts);
        ASSERT_TRUE(tips_->wait_for_out("PLAIN ", 30s)) << tips_->out() << tips_->err();
        tips_port_ = port_from(tips_->out(), "TIPS");
        plain_port_ = port_from(tips_->out(), "PLAIN");
        ASSERT_GT(tips_port_, 0);
        ASSERT_GT(plain_port_, 0);
    }

    // A feed server on `port` (0 = any) with a namespace for every receiver of
    // start()'s options; small ping interval so keep-alive runs many times during
    // a test.
    void start_feed(int port) {
        std::string namespaces;
        for (const auto& receiver : receivers()) namespaces += (namespaces.empty() ? "" : ",") + receiver;
        qvtest::ProcessOptions opts;
        opts.args = {(qvtest::peers_dir() / "e2e_feed_server.js").string(), std::to_string(port), namespaces,
                     std::to_string(options_.ping_interval_ms), std::to_string(options_.ping_timeout_ms)};
        if (options_.feed_tls) {
            opts.args.push_back(certs_.leaf.string());
            opts.args.push_back(certs_.leaf_key.string());
        }
        feed_ = std::make_unique<qvtest::Child>(node_, opts);
        ASSERT_TRUE(feed_->wait_for_out("LISTENING ", 30s)) << feed_->out() << feed_->err();
        feed_port_ = port_from(feed_->out(), "LISTENING");
        ASSERT_GT(feed_port_, 0);
        feed_control_port_ = options_.feed_tls ? port_from(feed_->out(), "CONTROL") : feed_port_;
        ASSERT_GT(feed_control_port_, 0);
    }

    // Writes config.ini and starts the core; started again, it runs on the same
    // data directory and log files.
    void start_core(const StartOptions& options) {
        std::string users;
        for (const auto& streamer : options.streamers)
            users += "[" + streamer.user + "_user]\ntipply_receiver_id = " + streamer.receiver_id +
                     "\nse_jwt_token = " + kJwt + "\n";
        qvtest::write_file(dir_ / "config.ini",
                           std::string("[tipply]\nwebsocket_url = ") + (options.feed_tls ? "wss" : "ws") +
                           "://127.0.0.1:" + std::to_string(feed_port_) + "/socket.io/\n"
                           "reconnect_min_seconds = 0.2\n"
                           "reconnect_max_seconds = 1\n"
                           "[streamelements]\n"
                           "fallback_email = Alerts@Example.COM\n"
                           "timeout_seconds = " + options.timeout_seconds + "\n"
                           "retries = " + std::to_string(options.retries) + "\n"
                           "[application]\n"
                           "notifications = " + (options.notification_bus.empty() ? "off" : "on") + "\n"
                           "api = " + (options.api_port ? "on" : "off") + "\n" +
                           (users.empty() ? std::string() : "multi_user = on\n" + users) +
                           (options.api_port ? "[api]\nport = " + std::to_string(options.api_port) + "\n" : ""));
        if (!options.macros.empty()) {
            std::string macros = options.macros;
            const std::string target = "http://TARGET";
            for (auto at = macros.find(target); at != std::string::npos; at = macros.find(target))
                macros.replace(at, target.size(), "http://127.0.0.1:" + std::to_string(plain_port_));
            qvtest::write_file(dir_ / "macros.json", macros);
        }
        qvtest::ProcessOptions opts;
        opts.clean_env = true;
        opts.private_keyring = true;
        opts.env["HOME"] = dir_.path().string();
        opts.env["XDG_DATA_HOME"] = (dir_ / "xdg").string();
        opts.env["QUORVANE_SE_CHANNEL_ID"] = kChannelId;
        opts.env["QUORVANE_SE_JWT_TOKEN"] = kJwt;
        opts.env["QUORVANE_RECEIVER_ID"] = kReceiverId;
        opts.env["QUORVANE_TEST_SE_URL"] = "https://127.0.0.1:" + std::to_string(tips_port_);
        if (options.trust_test_ca) opts.env["QUORVANE_TEST_CA_FILE"] = certs_.ca.string();
        if (!options.notification_bus.empty()) opts.env["DBUS_SESSION_BUS_ADDRESS"] = options.notification_bus;
        core_ = std::make_unique<qvtest::Child>(core_path(), opts);
    }

    static std::string connecting_line() {
        return std::string(" INFO [Tipply] Łączenie z serwerem alertów (") + kReceiverId + ")...\n";
    }

    static std::string connected_line(const std::string& receiver = kReceiverId) {
        return " INFO [Tipply] Połączono; oczekiwanie na alerty (/" + receiver + ")\n";
    }

    std::string log_text() const {
        std::string all;
        std::error_code ec;
        if (!fs::is_directory(dir_ / "logs", ec)) return all;
        for (const auto& entry : fs::directory_iterator(dir_ / "logs", ec)) all += qvtest::read_file(entry.path());
        return all;
    }

    bool wait_log(const std::string& text, std::size_t times, std::chrono::milliseconds limit) const {
        return qvtest::wait_until([&] { return count_of(log_text(), text) >= times; }, limit);
    }

    std::string diagnostics() const {
        std::string d = "--- log ---\n" + log_text();
        if (core_) d += "--- core stdout ---\n" + core_->out() + "--- core stderr ---\n" + core_->err();
        if (feed_) d += "--- feed ---\n" + feed_->out() + feed_->err();
        if (tips_) d += "--- tips ---\n" + tips_->out() + tips_->err();
        return d;
    }

    // Emits one event in the receiver's namespace; the number of clients in it.
    int emit(const json& payload, const std::string& event = "alert") {
        const json command = {{"event", event}, {"payload", payload}};
        auto reply = http_exchange(feed_control_port_, "POST", "/control/emit", command.dump());
        if (reply.status != 200) return -1;
        return json::parse(reply.body).at("sockets").get<int>();
    }

    void script_tips(const json& replies) {
        ASSERT_EQ(http_exchange(plain_port_, "POST", "/control/script", replies.dump()).status, 200);
    }

    // Requests the fakes received (server "tips" or "plain"), bodies decoded.
    std::vector<json> requests(const std::string& server) {
        std::vector<json> found;
        auto reply = http_exchange(plain_port_, "GET", "/control/requests");
        if (reply.status != 200) return found;
        for (auto& request : json::parse(reply.body)) {
            if (request.at("server") != server) continue;
            auto bytes = quorvane::util::base64_decode(request.at("body").get<std::string>()).value();
            request["body"] = std::string(bytes.begin(), bytes.end());
            found.push_back(std::move(request));
        }
        return found;
    }

    fs::path db_path() const { return dir_ / "xdg" / "quorvane" / quorvane::storage::kDatabaseFileName; }

    std::optional<quorvane::storage::MessageRecord> stored_message(const std::string& id) {
        auto store = quorvane::storage::open_message_store(db_path());
        if (!store) return std::nullopt;
        auto record = store->get_message(id);
        if (!record) return std::nullopt;
        return *record;
    }

    // SIGKILL: the core ends at once, no stop of its own runs.
    void kill_core() {
        core_->signal(SIGKILL);
        ASSERT_TRUE(core_->wait(kStepLimit).has_value()) << "still running after SIGKILL";
    }

    // Starts the core again with the last start()'s options on the same data
    // folder, logs and peers, and waits until it has joined every namespace again.
    void restart_core() {
        std::map<std::string, std::size_t> joined;
        const std::string log = log_text();
        for (const auto& receiver : receivers()) joined[receiver] = count_of(log, connected_line(receiver));
        start_core(options_);
        for (const auto& receiver : receivers())
            ASSERT_TRUE(wait_log(connected_line(receiver), joined[receiver] + 1, kStartLimit)) << diagnostics();
    }

    // Ctrl+C: the orderly stop ends with status 0 and the farewell lines.
    void expect_orderly_stop() {
        core_->signal(SIGINT);
        auto result = core_->wait(kStepLimit);
        ASSERT_TRUE(result.has_value()) << "still running after Ctrl+C\n" << diagnostics();
        EXPECT_EQ(result->exit_code, 0) << diagnostics();
        EXPECT_TRUE(result->out.size() >= std::string(kFarewell).size() &&
                    result->out.substr(result->out.size() - std::string(kFarewell).size()) == kFarewell)
            << result->out;
    }

    qvtest::TempDir dir_;
    StartOptions options_;  // of the last start()
    fs::path node_;
    TestCertificates certs_;
    std::unique_ptr<qvtest::Child> tips_, feed_, core_;
    int tips_port_ = -1, plain_port_ = -1, feed_port_ = -1;
    int feed_control_port_ = -1;  // the feed's control requests (its own port under wss://)
};


}  // namespace qve2e
