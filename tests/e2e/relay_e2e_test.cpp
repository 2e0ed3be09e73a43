// The road of one alert through the real program, as a streamer runs it: the
// test-hooks build of Quorvane-core in a temporary directory (private keyring,
// credentials from the environment), a real Socket.IO 2 feed that emits alerts on
// demand, and a local HTTPS fake of the StreamElements tips interface (test CA
// and certificates made with the openssl CLI for this run). Everything listens on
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/messages.h"
#include "support/test_support.h"
#include "util/base64.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The sanitizer build is slow to start and to handshake: generous, bounded waits.
constexpr auto kStartLimit = 90s;
constexpr auto kStepLimit = 45s;

constexpr const char* kReceiverId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kChannelId = "channel-e2e";
constexpr const char* kJwt = "jwt-e2e-token";
constexpr const char* kNickname = "Zażółć Gęślą";
constexpr const char* kMessage = "Dzięki za stream, pozdrawiam z Łodzi!";

constexpr const char* kCertificateLine =
    "Wykryto niezaufany certyfikat TLS — możliwe przechwytywanie ruchu. Zamykam program.\n";
constexpr const char* kFarewell =
    "\n====================================\n"
    "Dzięki za skorzystanie z programu - do zobaczenia\n"
    "====================================\n";

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
    return n;
}

fs::path find_node() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / "node")) return fs::path(dir) / "node";
    return {};
}

struct HttpReply {
    int status = 0;
    std::string body;
};

// One request over a fresh loopback connection to a test peer (Connection: close);
// status 0 when the peer could not be reached or answered nothing readable.
HttpReply http_exchange(int port, const std::string& method, const std::string& target, const std::string& body = "") {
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
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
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
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    reply.body = raw.substr(head_end + 4);
    return reply;
}

// A test CA with a leaf for 127.0.0.1/localhost, and a self-signed leaf for the
// same names, all made with the openssl CLI.
struct TestCertificates {
    fs::path ca, leaf, leaf_key, self_signed, self_signed_key;
};

std::string openssl(const fs::path& dir, std::vector<std::string> args) {
    qvtest::ProcessOptions opts;
    opts.args = std::move(args);
    opts.cwd = dir;
    opts.timeout = 60s;
    auto r = qvtest::run_process("/usr/bin/openssl", opts);
    return r.exit_code == 0 ? std::string() : "openssl failed: " + r.err;
}

std::string make_certificates(const fs::path& dir, TestCertificates& certs) {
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
        failure = openssl(dir, with_key({"req"}, {"-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1"}));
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
int port_from(const std::string& output, const std::string& prefix) {
    const std::string head = prefix + " ";
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        if (end == std::string::npos) break;
        if (output.compare(at, head.size(), head) == 0) return std::atoi(output.c_str() + at + head.size());
        at = end + 1;
    }
    return -1;
}

json alert_payload(const std::string& id, std::int64_t amount) {
    return {{"id", id},
            {"receiver_id", kReceiverId},
            {"nickname", kNickname},
            {"message", kMessage},
            {"amount", amount},
            {"commission", nullptr},
            {"test", false},
            {"resent", false},
            {"source", "tipply"},
            {"created_at", "2024-05-01T12:00:00Z"}};
}

// The exact tip the fake must receive for alert_payload(): amount in złoty, the
// nickname's slug with the configured fallback address (lower-cased).
std::string expected_tip_body(const std::string& amount_json) {
    return std::string("{\"amount\":") + amount_json +
           ",\"currency\":\"PLN\",\"imported\":true,\"message\":\"" + kMessage +
           "\",\"provider\":\"Tipply\",\"user\":{\"email\":\"za_g_l-alerts@example.com\",\"userId\":\"za_g_l\","
           "\"username\":\"" + kNickname + "\"}}";
}

struct StartOptions {
    bool serve_self_signed = false;  // the tips fake shows a self-signed certificate
    bool trust_test_ca = true;       // QUORVANE_TEST_CA_FILE names the test CA
    // macros.json beside the program (empty = none); "http://TARGET" stands for
    // the fakes' plain port, which is known only once they run.
    std::string macros;
};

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
    // receiver's namespace.
    void start(const StartOptions& options = {}) {
        start_tips(options.serve_self_signed);
        start_feed(0);
        start_core(options);
        ASSERT_TRUE(wait_log(connected_line(), 1, kStartLimit)) << diagnostics();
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

    // A feed server on `port` (0 = any); small ping interval so keep-alive runs
    // many times during a test.
    void start_feed(int port) {
        qvtest::ProcessOptions opts;
        opts.args = {(qvtest::peers_dir() / "e2e_feed_server.js").string(), std::to_string(port), kReceiverId, "500",
                     "5000"};
        feed_ = std::make_unique<qvtest::Child>(node_, opts);
        ASSERT_TRUE(feed_->wait_for_out("LISTENING ", 30s)) << feed_->out() << feed_->err();
        feed_port_ = port_from(feed_->out(), "LISTENING");
        ASSERT_GT(feed_port_, 0);
    }

    void start_core(const StartOptions& options) {
        qvtest::write_file(dir_ / "config.ini",
                           "[tipply]\n"
                           "websocket_url = ws://127.0.0.1:" + std::to_string(feed_port_) + "/socket.io/\n"
                           "reconnect_min_seconds = 0.2\n"
                           "reconnect_max_seconds = 1\n"
                           "[streamelements]\n"
                           "fallback_email = Alerts@Example.COM\n"
                           "timeout_seconds = 10\n"
                           "retries = 3\n"
                           "[application]\n"
                           "notifications = off\n"
                           "api = off\n");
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
        core_ = std::make_unique<qvtest::Child>(core_path(), opts);
    }

    static std::string connected_line() {
        return std::string(" INFO [Tipply] Połączono; oczekiwanie na alerty (/") + kReceiverId + ")\n";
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
        auto reply = http_exchange(feed_port_, "POST", "/control/emit", json{{"event", event}, {"payload", payload}}.dump());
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

    std::optional<quorvane::storage::MessageRecord> stored_message(const std::string& id) {
        auto store = quorvane::storage::open_message_store(dir_ / "xdg" / "quorvane" / "delivery.sqlite3");
        if (!store) return std::nullopt;
        auto record = store->get_message(id);
        if (!record) return std::nullopt;
        return *record;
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
    fs::path node_;
    TestCertificates certs_;
    std::unique_ptr<qvtest::Child> tips_, feed_, core_;
    int tips_port_ = -1, plain_port_ = -1, feed_port_ = -1;
};

TEST_F(RelayE2eTest, JoinsTheReceiversNamespaceAndStaysConnected) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string log = log_text();
    auto connecting = log.find(std::string(" INFO [Tipply] Łączenie z serwerem alertów (") + kReceiverId + ")...\n");
    ASSERT_NE(connecting, std::string::npos) << log;
    EXPECT_GT(log.find(connected_line()), connecting);
    EXPECT_NE(feed_->out().find("NAMESPACE 1\n"), std::string::npos);

    // Ten ping intervals of the server: keep-alive holds the one session.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(count_of(log_text(), "[Tipply] Utracono połączenie"), 0u) << diagnostics();
    EXPECT_EQ(count_of(log_text(), connected_line()), 1u);
    EXPECT_EQ(feed_->out().find("LEFT "), std::string::npos) << feed_->out();
    expect_orderly_stop();
}

// Outcomes of one alert at the tips interface.
struct DeliveryCase {
    const char* label;
    json replies;                    // scripted replies of the tips fake, then 200 success
    std::int64_t amount;             // grosze
    const char* amount_json;         // the tip's "amount"
    const char* stored_amount;       // the message row's amount text
    std::size_t attempts;            // requests the fake receives
    std::vector<std::string> lines;  // log lines, "{}" = the alert's short id
    bool received_se;
    std::optional<std::string> error;
};

class DeliveryTest : public RelayE2eTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, AlertReachesTheTipsInterface) {
    const DeliveryCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    script_tips(c.replies);
    const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    auto line = [&](std::string text) { return text.replace(text.find("{}"), 2, id.substr(0, 8)); };

    ASSERT_EQ(emit(alert_payload(id, c.amount)), 1) << diagnostics();
    ASSERT_TRUE(wait_log(line(c.lines.back()), 1, kStepLimit)) << diagnostics();
    for (const auto& expected : c.lines) EXPECT_EQ(count_of(log_text(), line(expected)), 1u) << expected;
    EXPECT_NE(log_text().find(line(" INFO [Tipply] Nowy alert {}: ") + c.stored_amount + " PLN.\n"), std::string::npos)
        << log_text();

    auto tips = requests("tips");
    ASSERT_EQ(tips.size(), c.attempts) << diagnostics();
    for (const auto& tip : tips) {
        EXPECT_EQ(tip.at("method"), "POST");
        EXPECT_EQ(tip.at("url"), std::string("/kappa/v2/tips/") + kChannelId);
        EXPECT_EQ(tip.at("headers").value("authorization", ""), std::string("Bearer ") + kJwt);
        EXPECT_EQ(tip.at("headers").value("content-type", ""), "application/json");
        EXPECT_EQ(tip.at("body").get<std::string>(), expected_tip_body(c.amount_json));
    }

    auto row = stored_message(id);
    ASSERT_TRUE(row.has_value()) << diagnostics();
    EXPECT_EQ(row->nickname, kNickname);
    EXPECT_EQ(row->message, kMessage);
    EXPECT_EQ(row->amount, c.stored_amount);
    EXPECT_EQ(row->received_se, c.received_se);
    EXPECT_EQ(row->error, c.error);

    expect_orderly_stop();
    EXPECT_EQ(requests("tips").size(), c.attempts) << "a tip was sent more often than once per attempt";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DeliveryTest,
    ::testing::Values(
        DeliveryCase{"accepted", json::array(), 1234, "12.34", "12.34", 1,
                     {" INFO [StreamElements] Alert {} został przekazany.\n"}, true, std::nullopt},
        DeliveryCase{"retried_after_503",
                     json::array({{{"status", 503}, {"headers", {{"retry-after", "0.5"}}}, {"body", "busy"}}}), 1000,
                     "10.0", "10.00", 2,
                     {" WARN [StreamElements] Próba 1/3 nie powiodła się (Status HTTP 503 Service Unavailable); "
                      "ponowienie za 0.5 s.\n",
                      " INFO [StreamElements] Alert {} został przekazany.\n"},
                     true, std::nullopt},
        DeliveryCase{"rejected_401", json::array({{{"status", 401}, {"body", "{\"error\":\"Unauthorized\"}"}}}), 5,
                     "0.05", "0.05", 1,
                     {"ERROR [StreamElements] Nie przekazano alertu {}: StreamElements odrzuciło żądanie (HTTP 401)\n"},
                     false, std::string("delivery_failed")}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.label); });

TEST_F(RelayE2eTest, SecondEmissionOfTheSameIdIsADuplicate) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    ASSERT_EQ(emit(alert_payload(id, 2500)), 1);
    ASSERT_TRUE(wait_log(" INFO [StreamElements] Alert 7c9e6679 został przekazany.\n", 1, kStepLimit)) << diagnostics();

    ASSERT_EQ(emit(alert_payload(id, 2500)), 1);
    ASSERT_TRUE(wait_log(" INFO [Tipply] Pominięto duplikat alertu 7c9e6679.\n", 1, kStepLimit)) << diagnostics();
    EXPECT_EQ(requests("tips").size(), 1u);
    EXPECT_EQ(count_of(log_text(), "[Tipply] Nowy alert 7c9e6679"), 1u);
    auto row = stored_message(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->received_se);
    expect_orderly_stop();
    EXPECT_EQ(requests("tips").size(), 1u);
}

TEST_F(RelayE2eTest, MatchingRuleFiresItsRequest) {
    StartOptions options;
    // The first rule wants more money than the alert brings; the second matches.
    options.macros = json::array({
                                     {{"id", "rule-too-small"},
                                      {"name", "duży donate"},
                                      {"condition",
                                       {{"nick_mode", "contains"},
                                        {"nick_value", ""},
                                        {"message_contains", ""},
                                        {"amount_min", 100.0},
                                        {"amount_max", nullptr}}},
                                      {"action",
                                       {{"method", "POST"},
                                        {"url", "http://TARGET/too-small"},
                                        {"body_type", "json"},
                                        {"body", "{}"}}}},
                                     {{"id", "rule-hit"},
                                      {"name", "Gęśla"},
                                      {"condition",
                                       {{"nick_mode", "equals"},
                                        {"nick_value", kNickname},
                                        {"message_contains", "Łodzi"},
                                        {"amount_min", 12.34},
                                        {"amount_max", 12.34}}},
                                      {"action",
                                       {{"method", "PUT"},
                                        {"url", "http://TARGET/hook?n=1"},
                                        {"body_type", "xml"},
                                        {"body", "<hit nick=\"Zażółć\"/>"}}}},
                                 })
                          .dump(2);
    ASSERT_NO_FATAL_FAILURE(start(options));

    ASSERT_EQ(emit(alert_payload("9b2f3c1d-0a4e-4c59-8d3b-6f1e2a7c5d90", 1234)), 1);
    ASSERT_TRUE(qvtest::wait_until([&] { return !requests("plain").empty(); }, kStepLimit)) << diagnostics();
    auto hits = requests("plain");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at("method"), "PUT");
    EXPECT_EQ(hits[0].at("url"), "/hook?n=1");
    EXPECT_EQ(hits[0].at("headers").value("content-type", ""), "application/xml");
    EXPECT_EQ(hits[0].at("body").get<std::string>(), "<hit nick=\"Zażółć\"/>");
    EXPECT_EQ(requests("tips").size(), 1u);

    expect_orderly_stop();
    EXPECT_EQ(requests("plain").size(), 1u) << "the rule that does not match fired";
}

TEST_F(RelayE2eTest, ReconnectsWhenTheFeedServerComesBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int port = feed_port_;
    feed_.reset();  // the feed server dies (SIGKILL)

    // The lost session, then at least one refused attempt while the server is away.
    ASSERT_TRUE(wait_log(" WARN [Tipply] Utracono połączenie: ", 2, kStepLimit)) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(start_feed(port));
    ASSERT_TRUE(wait_log(connected_line(), 2, kStartLimit)) << diagnostics();
    EXPECT_GE(count_of(log_text(), std::string(" INFO [Tipply] Łączenie z serwerem alertów (") + kReceiverId + ")...\n"),
              3u);

    ASSERT_EQ(emit(alert_payload("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", 1234)), 1);
    ASSERT_TRUE(wait_log(" INFO [StreamElements] Alert a1b2c3d4 został przekazany.\n", 1, kStepLimit)) << diagnostics();
    auto tips = requests("tips");
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0].at("body").get<std::string>(), expected_tip_body("12.34"));
    expect_orderly_stop();
}

// An untrusted certificate at the tips interface ends the program at the first tip.
struct UntrustedCase {
    const char* label;
    bool self_signed;
};

class UntrustedCertificateTest : public RelayE2eTest, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedCertificateTest, EndsWithStatusSeven) {
    StartOptions options;
    options.serve_self_signed = GetParam().self_signed;
    options.trust_test_ca = false;
    ASSERT_NO_FATAL_FAILURE(start(options));

    ASSERT_EQ(emit(alert_payload("d4e5f6a7-b8c9-4d0e-9f1a-2b3c4d5e6f70", 1234)), 1);
    auto result = core_->wait(kStepLimit);
    ASSERT_TRUE(result.has_value()) << "still running\n" << diagnostics();
    EXPECT_EQ(result->exit_code, 7) << diagnostics();
    EXPECT_EQ(result->err, kCertificateLine);
    EXPECT_EQ(result->out.find("Dzięki za skorzystanie"), std::string::npos);
    EXPECT_TRUE(requests("tips").empty()) << "a request went over the untrusted connection";
}

INSTANTIATE_TEST_SUITE_P(Certificates, UntrustedCertificateTest,
                         ::testing::Values(UntrustedCase{"self_signed", true}, UntrustedCase{"unknown_ca", false}),
                         [](const ::testing::TestParamInfo<UntrustedCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
