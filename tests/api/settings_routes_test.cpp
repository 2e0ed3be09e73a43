// The settings, secret and rule routes served by the real HTTP server on a
// loopback port, with a temporary configuration file, rules file and database
// and an in-memory secret store.
#include "api/settings_routes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "config/fake_secret_store.h"
#include "support/test_support.h"
#include "util/uuid.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quorvane::api {
namespace {

// Parsed result of one exchange; a status of 0 means the connection failed or the reply had no
// header end, which is what the readiness poll in start() treats as "not up yet".
struct HttpReply {
    int status = 0;
    std::string head;  // status line and header fields as received
    std::string body;
};

// One request over a fresh loopback connection ("Connection: close"), read to
// the end. Small and blocking on purpose: the server is the thing under test.
HttpReply http(int port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& extra_headers = "Content-Type: application/json\r\n") {
    HttpReply out;
    // SOCK_CLOEXEC keeps the descriptor from leaking into any child process the test run starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    // A 10-second receive limit ends the read loop on a server that never closes the connection,
    // so a hung route fails the test instead of stalling it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return out;
    }
    // Content-Length is always sent, even for GET and DELETE with an empty body, and the caller's
    // extra headers (by default the JSON Content-Type) go between Connection and Content-Length.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n" + extra_headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a peer that closed early into an error return instead of a SIGPIPE
        // that would kill the whole test process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // On a send error the loop stops but still reads, so a reply the server sent before
        // closing is still seen.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[8192];
    // Reads until the server closes (0) or errors or times out; this relies on the "Connection:
    // close" header sent above.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto end = raw.find("\r\n\r\n");
    // The status is taken from fixed offsets: "HTTP/1.1 404 Not Found" gives substr(9, 3) ==
    // "404", so at least 12 bytes are required.
    if (end == std::string::npos || raw.size() < 12) return out;
    out.head = raw.substr(0, end);
    // The head is lowercased so tests can match header names and values such as "allow:
    // delete,put" regardless of the server's casing.
    for (char& c : out.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.body = raw.substr(end + 4);
    out.status = std::stoi(raw.substr(9, 3));
    return out;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits, so the result compares directly with 0600 or 0640.
    return info.st_mode & 07777;
}

constexpr const char* kKey = "s3cret-key";

// Each test calls start() itself so it can choose the API key and the initial rules; TearDown
// stops the server whether or not start() ran.
class SettingsRoutesTest : public ::testing::Test {
protected:
    // Starts the server; `api_key` empty means no key is configured.
    void start(const std::string& api_key = "", std::vector<storage::Rule> rules = {}) {
        // A fresh fake store per start, held here as well as in the state, so tests read its
        // entries and make it fail.
        secrets_ = std::make_shared<qvtest::FakeSecretStore>();
        config::ApiSettings settings;
        settings.host = "127.0.0.1";
        settings.port = static_cast<std::uint16_t>(qvtest::free_port());
        settings.api_key = api_key;
        port_ = settings.port;
        // The rules file lives under a "rules" subdirectory that does not exist yet, and the
        // configuration file is not created, so routes see both as missing at first; .value()
        // throws if the database cannot be opened.
        state_ = std::make_shared<ApiState>(ApiState{
            settings,
            storage::open_message_store(dir_ / "delivery.sqlite3").value(),
            storage::make_rule_store(dir_ / "rules" / "macros.json", std::move(rules)),
            {},
            dir_ / "config.ini",
            std::chrono::steady_clock::now(),
            services::make_test_alerts_flag(false),
            secrets_,
            {},  // no sending route is called here
            std::nullopt,  // serve_api opens the readers on the store's file
        });
        // The server coroutine is queued before the thread starts running the context, so it is
        // the first work io_.run() picks up.
        boost::asio::co_spawn(io_, serve_api(state_), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        // The listener may not be bound when the thread starts, so /docs is polled until it
        // answers 200, for up to 10 seconds.
        ASSERT_TRUE(qvtest::wait_until([&] { return http(port_, "GET", "/docs").status == 200; }, 10s));
    }

    void TearDown() override {
        // Stopping first is required: the accept loop keeps the context busy, and a join before
        // stop() would wait forever.
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    fs::path rules_path() const { return dir_ / "rules" / "macros.json"; }

    qvtest::TempDir dir_;
    boost::asio::io_context io_;
    std::thread thread_;
    int port_ = 0;
    std::shared_ptr<ApiState> state_;
    std::shared_ptr<qvtest::FakeSecretStore> secrets_;
};

// The id "ignored" is replaced by one the server makes; the type, tagPos and tagFmt fields are
// accepted but do not appear in any reply checked below.
const std::string kRuleBody =
    R"({"id":"ignored","name":"Discord","type":"web","tagPos":"none","tagFmt":"#{tag}",)"
    R"("condition":{"nick_mode":"contains","nick_value":"","message_contains":"hej","amount_min":5,"amount_max":null},)"
    R"("action":{"method":"POST","url":"http://127.0.0.1:9/x","body_type":"json","body":"{}"}})";

TEST_F(SettingsRoutesTest, TestAlertSwitchIsSharedAndStrict) {
    start();
    EXPECT_EQ(http(port_, "GET", "/api/settings/test-alerts").body, R"({"enabled":false})");

    auto set = http(port_, "POST", "/api/settings/test-alerts", R"({"enabled":true})");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, R"({"status":"ok"})");
    // The route changed the flag object held by the state, so the value is read from the same
    // object the server uses.
    EXPECT_TRUE(state_->test_alerts->load());
    EXPECT_EQ(http(port_, "GET", "/api/settings/test-alerts").body, R"({"enabled":true})");

    // A text or a number is not a boolean; the flag keeps its value.
    EXPECT_EQ(http(port_, "POST", "/api/settings/test-alerts", R"({"enabled":"false"})").status, 422);
    EXPECT_EQ(http(port_, "POST", "/api/settings/test-alerts", R"({"enabled":0})").status, 422);
    // A correct boolean with a non-JSON Content-Type is refused with 415, before the value is
    // considered.
    EXPECT_EQ(http(port_, "POST", "/api/settings/test-alerts", R"({"enabled":false})", "Content-Type: text/plain\r\n")
                  .status,
              415);
    EXPECT_TRUE(state_->test_alerts->load());
}

TEST_F(SettingsRoutesTest, ConfigurationFileIsReadAndReplacedWhole) {
    start();
    const fs::path config = dir_ / "config.ini";
    auto missing = http(port_, "GET", "/api/setup/config");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"not_found"})");

    // A new file is the user's alone, whatever the umask.
    const mode_t old_mask = ::umask(0);
    auto created = http(port_, "POST", "/api/setup/config", R"({"content":"abc"})");
    ::umask(old_mask);
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.body, R"({"status":"ok"})");
    EXPECT_EQ(qvtest::read_file(config), "abc");
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(http(port_, "GET", "/api/setup/config").body, R"({"content":"abc"})");

    // An existing file keeps its mode; the text goes in byte for byte (BOM, CRLF, empty).
    ::chmod(config.c_str(), 0640);
    const std::string text = "\xEF\xBB\xBF[api]\r\nport = 8080\r\n\"quoted\" ;x\n";
    // The JSON encoder escapes the CR, LF and quote characters, so the server must decode them
    // back to the exact bytes compared below.
    auto replaced = http(port_, "POST", "/api/setup/config", nlohmann::json{{"content", text}}.dump());
    EXPECT_EQ(replaced.status, 200);
    EXPECT_EQ(qvtest::read_file(config), text);
    EXPECT_EQ(mode_of(config), 0640u);
    EXPECT_EQ(nlohmann::json::parse(http(port_, "GET", "/api/setup/config").body)["content"], text);
    EXPECT_EQ(http(port_, "POST", "/api/setup/config", R"({"content":""})").status, 200);
    EXPECT_EQ(qvtest::read_file(config), "");

    // No temporary files are left beside it.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_TRUE(entry.path().filename() == "config.ini" ||
                    entry.path().filename().string().rfind("delivery.sqlite3", 0) == 0)
            << entry.path();

    // Bytes that are not UTF-8 read as a missing file.
    qvtest::write_file(config, "port = \xFF\n");
    EXPECT_EQ(http(port_, "GET", "/api/setup/config").status, 404);

    // A well-formed body without the "content" field is a 422, unlike unparsable JSON, which is a
    // 400.
    EXPECT_EQ(http(port_, "POST", "/api/setup/config", R"({"text":"abc"})").status, 422);
}

TEST_F(SettingsRoutesTest, ConfigurationWriteGoesThroughALinkAndReportsFailures) {
    start();
    const fs::path config = dir_ / "config.ini";
    fs::create_directories(dir_ / "real");
    qvtest::write_file(dir_ / "real" / "config.ini", "old");
    fs::create_symlink(dir_ / "real" / "config.ini", config);
    EXPECT_EQ(http(port_, "POST", "/api/setup/config", R"({"content":"new"})").status, 200);
    // The link itself stays in place and its target receives the text.
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_EQ(qvtest::read_file(dir_ / "real" / "config.ini"), "new");

    // A directory in the file's place: the system's text and number.
    fs::remove(config);
    fs::create_directory(config);
    auto failed = http(port_, "POST", "/api/setup/config", R"({"content":"x"})");
    EXPECT_EQ(failed.status, 500);
    // The raw-string delimiter x is needed because the expected text contains `)"`, which would
    // end a plain raw string; the error is the system's message followed by "(os error 21)".
    EXPECT_EQ(failed.body, R"x({"error":"Is a directory (os error 21)"})x");
    // A directory at the path reads the same as a missing file.
    EXPECT_EQ(http(port_, "GET", "/api/setup/config").status, 404);
}

TEST(ConfigFileTest, MissingDirectoryIsNotCreated) {
    qvtest::TempDir dir;
    // Called directly, the writer returns an error text on failure and creates no parent
    // directory.
    auto error = write_config_file(dir / "absent" / "config.ini", "x");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST_F(SettingsRoutesTest, SecretsGoOnlyToTheSixKnownEntries) {
    start();
    struct Case {
        const char* label;
        const char* key;
        int status;
        const char* reply;
    };
    const Case cases[] = {
        {"api key", "api_key", 200, R"({"status":"ok"})"},
        {"receiver", "receiver_id", 200, R"({"status":"ok"})"},
        {"capitals", "API_KEY", 400, R"({"error":"invalid_key"})"},
        {"per-user token", "se_jwt_token_ala", 400, R"({"error":"invalid_key"})"},
        {"empty", "", 400, R"({"error":"invalid_key"})"},
    };
    for (const Case& c : cases) {
        auto r = http(port_, "POST", "/api/setup/secret",
                      nlohmann::json{{"key", c.key}, {"value", std::string(" v-") + c.key}}.dump());
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.body, c.reply) << c.label;
    }
    // Values are stored untouched (no trimming); refused keys store nothing.
    EXPECT_EQ(secrets_->entries.size(), 2u);
    EXPECT_EQ(secrets_->get("Quorvane", "api_key"), " v-api_key");
    EXPECT_EQ(secrets_->get("Quorvane", "receiver_id"), " v-receiver_id");

    // The fake then fails every write with this text, and the route passes it through unchanged in
    // a 500 reply.
    secrets_->refuse_writes = "Invalid argument (os error 22)";
    auto refused = http(port_, "POST", "/api/setup/secret", R"({"key":"auth_token","value":""})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"x({"error":"Invalid argument (os error 22)"})x");
    // A request missing "value" is refused by the body reader before the store is called.
    EXPECT_EQ(http(port_, "POST", "/api/setup/secret", R"({"key":"auth_token"})").status, 422);
}

TEST_F(SettingsRoutesTest, RulesAreAddedReplacedAndRemovedWithTheFile) {
    start();
    EXPECT_EQ(http(port_, "GET", "/api/rules").body, "[]");

    auto created = http(port_, "POST", "/api/rules", kRuleBody);
    ASSERT_EQ(created.status, 200) << created.body;
    const auto made = nlohmann::json::parse(created.body);
    const std::string id = made["id"];
    // The id must parse as a UUID and must differ from the one the client sent.
    EXPECT_TRUE(util::parse_uuid(id).has_value()) << id;
    EXPECT_NE(id, "ignored");
    // This reply has its keys in alphabetical order and shows amount_min as 5.0, while the listing
    // below keeps field order, so the two are serialized differently.
    EXPECT_EQ(created.body,
              R"({"action":{"body":"{}","body_type":"json","method":"POST","url":"http://127.0.0.1:9/x"},)"
              R"("condition":{"amount_max":null,"amount_min":5.0,"message_contains":"hej","nick_mode":"contains",)"
              R"("nick_value":""},"id":")" + id + R"(","name":"Discord"})");
    // The file's directory was made; the file holds the whole list.
    EXPECT_EQ(qvtest::read_file(rules_path()), storage::rules_to_json(storage::rules_snapshot(state_->rules)));

    // An unknown id (not even a UUID) is appended; a known one is replaced in place.
    std::string body = kRuleBody;
    // The percent-encoded path segment is decoded, so the appended rule's id is "moj klucz".
    EXPECT_EQ(http(port_, "PUT", "/api/rules/moj%20klucz", body).status, 200);
    // 7 is the length of "Discord"; the renamed body makes the in-place replacement visible in the
    // listing.
    body.replace(body.find("Discord"), 7, "Webhook");
    EXPECT_EQ(http(port_, "PUT", "/api/rules/" + id, body).body, R"({"status":"ok"})");
    auto listed = http(port_, "GET", "/api/rules");
    // The replaced rule keeps first place and the rule with the unknown id comes after it.
    EXPECT_EQ(listed.body,
              R"([{"id":")" + id + R"(","name":"Webhook","condition":{"nick_mode":"contains","nick_value":"",)"
              R"("message_contains":"hej","amount_min":5.0,"amount_max":null},"action":{"method":"POST",)"
              R"("url":"http://127.0.0.1:9/x","body_type":"json","body":"{}"}},{"id":"moj klucz","name":"Discord",)"
              R"("condition":{"nick_mode":"contains","nick_value":"","message_contains":"hej","amount_min":5.0,)"
              R"("amount_max":null},"action":{"method":"POST","url":"http://127.0.0.1:9/x","body_type":"json",)"
              R"("body":"{}"}}])");

    EXPECT_EQ(http(port_, "DELETE", "/api/rules/" + id).body, R"({"status":"ok"})");
    // Deleting an id that matches nothing still answers 200.
    EXPECT_EQ(http(port_, "DELETE", "/api/rules/nobody").status, 200);
    ASSERT_EQ(storage::rules_snapshot(state_->rules).size(), 1u);
    EXPECT_EQ(storage::rules_snapshot(state_->rules)[0].id, "moj klucz");
    EXPECT_EQ(qvtest::read_file(rules_path()), storage::rules_to_json(storage::rules_snapshot(state_->rules)));

    // Wrong shapes are refused by the reader and change nothing.
    EXPECT_EQ(http(port_, "POST", "/api/rules", R"({"name":"x","condition":{}})").status, 422);
    // Unparsable JSON gives 400, while a parsable body of the wrong shape gives 422.
    EXPECT_EQ(http(port_, "PUT", "/api/rules/x", R"({"name":"x")").status, 400);
    EXPECT_EQ(storage::rules_snapshot(state_->rules).size(), 1u);
}

TEST_F(SettingsRoutesTest, DeleteRemovesEveryRuleWithTheId) {
    storage::Rule twin{"twin", "a", {"contains", "", "", std::nullopt, std::nullopt}, {"GET", "u", "plain", ""}};
    storage::Rule other = twin;
    other.id = "other";
    // Two rules share the id "twin", one at each end of the list.
    start("", {twin, other, twin});
    fs::create_directories(rules_path().parent_path());  // only adding a rule creates it
    EXPECT_EQ(http(port_, "DELETE", "/api/rules/twin").status, 200);
    auto left = storage::rules_snapshot(state_->rules);
    ASSERT_EQ(left.size(), 1u);
    // Both copies are removed, not just the first match.
    EXPECT_EQ(left[0].id, "other");
}

TEST_F(SettingsRoutesTest, FailedRulesWriteKeepsTheRunningChange) {
    start();
    // A directory at the file's path makes every later write of the rules file fail.
    fs::create_directories(rules_path());  // a directory where the file belongs
    auto r = http(port_, "POST", "/api/rules", kRuleBody);
    EXPECT_EQ(r.status, 500);
    // The system's error text in the same form as the configuration route's.
    const std::string kIsADirectory = R"x({"error":"Is a directory (os error 21)"})x";
    EXPECT_EQ(r.body, kIsADirectory);
    // The rule stays in the running list even though saving it failed.
    EXPECT_EQ(storage::rules_snapshot(state_->rules).size(), 1u);
    EXPECT_NE(http(port_, "GET", "/api/rules").body, "[]");
    auto put = http(port_, "PUT", "/api/rules/x", kRuleBody);
    EXPECT_EQ(put.status, 500);
    EXPECT_EQ(put.body, kIsADirectory);
    // Deleting an id that matches nothing still rewrites the file, so it fails the same way.
    auto removed = http(port_, "DELETE", "/api/rules/x");
    EXPECT_EQ(removed.status, 500);
    EXPECT_EQ(removed.body, kIsADirectory);
}

TEST_F(SettingsRoutesTest, ConfiguredKeyGuardsEveryRouteBeforeAnyChange) {
    storage::Rule kept{"kept", "a", {"contains", "", "", std::nullopt, std::nullopt}, {"GET", "u", "plain", ""}};
    // A key is configured and one rule exists, so any change a refused request made would show
    // below.
    start(kKey, {kept});
    struct Case {
        const char* method;
        const char* target;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "/api/settings/test-alerts", ""},
        {"POST", "/api/settings/test-alerts", R"({"enabled":true})"},
        {"GET", "/api/setup/config", ""},
        {"POST", "/api/setup/config", R"({"content":"x"})"},
        {"POST", "/api/setup/secret", R"({"key":"api_key","value":"x"})"},
        {"GET", "/api/rules", ""},
        {"POST", "/api/rules", kRuleBody.c_str()},
        {"PUT", "/api/rules/kept", kRuleBody.c_str()},
        {"DELETE", "/api/rules/kept", ""},
    };
    for (const Case& c : cases) {
        auto r = http(port_, c.method, c.target, c.body);
        EXPECT_EQ(r.status, 401) << c.method << " " << c.target;
        EXPECT_EQ(r.body, R"({"error":"unauthorized","hint":"Podaj klucz w nagłówku X-API-Key lub w parametrze key."})")
            << c.target;
        // A wrong key in the query is refused the same way as no key at all.
        EXPECT_EQ(http(port_, c.method, std::string(c.target) + "?key=wrong", c.body).status, 401) << c.target;
    }
    EXPECT_FALSE(state_->test_alerts->load());
    EXPECT_FALSE(fs::exists(dir_ / "config.ini"));
    EXPECT_TRUE(secrets_->entries.empty());
    EXPECT_EQ(storage::rules_snapshot(state_->rules), std::vector<storage::Rule>{kept});
    EXPECT_FALSE(fs::exists(rules_path()));

    // The key in the header or the query lets the same requests through.
    EXPECT_EQ(http(port_, "POST", "/api/setup/config", R"({"content":"x"})",
                   std::string("Content-Type: application/json\r\nX-API-Key: ") + kKey + "\r\n")
                  .status,
              200);
    EXPECT_EQ(http(port_, "GET", std::string("/api/setup/config?key=") + kKey).body, R"({"content":"x"})");
    // A body the reader refuses is answered by the reader, key or not.
    EXPECT_EQ(http(port_, "POST", "/api/setup/config", "{").status, 400);
    // Two key parameters in one query are refused with 400 rather than checked.
    EXPECT_EQ(http(port_, "GET", "/api/rules?key=a&key=b").status, 400);
}

TEST_F(SettingsRoutesTest, RulePathsAnswerUnknownMethodsAndPaths) {
    start();
    auto wrong = http(port_, "PATCH", "/api/rules/x", kRuleBody);
    EXPECT_EQ(wrong.status, 405);
    // The Allow header lists the methods of the single-rule path; its text is lowercase because
    // http() lowercased the head.
    EXPECT_NE(wrong.head.find("allow: delete,put"), std::string::npos) << wrong.head;
    auto list = http(port_, "DELETE", "/api/rules");
    EXPECT_EQ(list.status, 405);
    EXPECT_NE(list.head.find("allow: get,head,post"), std::string::npos) << list.head;
    // A trailing slash with an empty id matches no route.
    EXPECT_EQ(http(port_, "GET", "/api/rules/").status, 404);
    // The same path without the /api prefix is not served.
    EXPECT_EQ(http(port_, "GET", "/settings/test-alerts").status, 404);
}

}  // namespace
}  // namespace quorvane::api
