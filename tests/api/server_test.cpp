// The local HTTP server as clients meet it: routing, the cross-origin layer,
// the key check, protection of a key-less server, request limits, start-up
// failures and log lines. The server runs in-process on 127.0.0.1; requests
// are raw HTTP/1.1 over TCP.
#include "api/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/api_server_harness.h"
#include "api/local_guard.h"
#include "api/state.h"
#include "support/log_capture.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using apitest::ApiServer;
using apitest::exchange;
using apitest::HeaderList;
using apitest::HttpReply;

// Every reply must carry exactly one vary field holding these three names in this order;
// expect_cors compares the whole list, so splitting them over several vary fields or reordering
// them fails.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
// Exact body of every 401 reply, compared byte for byte in the key-check test, so a change to the
// server's hint text must be copied here.
constexpr const char* kUnauthorized =
    R"({"error":"unauthorized","hint":"Podaj klucz w nagłówku X-API-Key lub w parametrze key."})";

// Port 0 lets the system choose a free port, which the harness reports through port(); an empty
// key makes the server key-less, which switches on the origin and host guard tested below.
config::ApiSettings with_key(std::string key) {
    config::ApiSettings settings;
    settings.port = 0;
    settings.api_key = std::move(key);
    return settings;
}

// Key-less settings: no request is ever refused with 401, but the local guard applies.
config::ApiSettings without_key() { return with_key(""); }

// The cross-origin headers every reply must carry, whatever its status or which layer produced it:
// a wildcard origin, wildcard exposed headers, the single vary field and no allow-credentials
// field at all.
void expect_cors(const HttpReply& reply, const std::string& label) {
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << label;
    EXPECT_EQ(reply.header("access-control-expose-headers"), "*") << label;
    EXPECT_EQ(reply.all("vary"), std::vector<std::string>{kVary}) << label;
    // header() yields an optional here, so EXPECT_FALSE asserts that the field is absent, not that
    // it is empty.
    EXPECT_FALSE(reply.header("access-control-allow-credentials")) << label;
}

// A key-less server, so no 401 can hide a routing answer; each case checks status, Allow field,
// exact body and the cross-origin headers.
TEST(ApiRouting, UnknownPathsMethodsAndHead) {
    ApiServer server(without_key());
    ASSERT_TRUE(server.start());
    struct Case {
        const char* label;
        const char* method;
        const char* target;
        int status;
        // Empty means the reply must have no Allow field; for 405 it lists the methods of the
        // path, comma-separated without spaces, with HEAD present wherever GET is.
        std::optional<std::string> allow;
        std::string body;
    };
    // The path is matched as sent: "%2F" stays literal and a trailing slash is a different path,
    // while a parameter segment is percent-decoded, so "%FF%FE" becomes invalid UTF-8 and yields
    // 400 instead of 405 or 404.
    const Case cases[] = {
        {"route without /api", "GET", "/get/messages", 404, {}, ""},
        {"trailing slash", "GET", "/api/rules/", 404, {}, ""},
        {"page trailing slash", "GET", "/docs/", 404, {}, ""},
        {"case matters", "GET", "/API/get/status", 404, {}, ""},
        {"path is not decoded", "GET", "/api/get%2Fstatus", 404, {}, ""},
        {"wrong method, GET path", "POST", "/api/get/status", 405, "GET,HEAD", ""},
        {"wrong method, GET+POST path", "DELETE", "/api/rules", 405, "GET,HEAD,POST", ""},
        {"wrong method, parameter path", "GET", "/api/rules/abc", 405, "DELETE,PUT", ""},
        {"wrong method, POST-only path", "GET", "/api/post/test", 405, "POST", ""},
        {"parameter not UTF-8", "DELETE", "/api/rules/%FF%FE", 400, {}, "Invalid URL: Invalid UTF-8 in `id`"},
    };
    for (const auto& c : cases) {
        HttpReply reply = exchange(server.port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.header("allow"), c.allow) << c.label;
        EXPECT_EQ(reply.body, c.body) << c.label;
        // Only replies with a text body have their content type checked; empty bodies may carry
        // any.
        if (!c.body.empty()) {
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.label;
        }
        expect_cors(reply, c.label);
    }

    // HEAD must announce the length the GET body would have; both requests are sent back to back
    // so the status body they describe is the same.
    HttpReply full = exchange(server.port(), "GET", "/api/get/status");
    HttpReply head = exchange(server.port(), "HEAD", "/api/get/status");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "application/json");
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("content-length"), std::to_string(full.body.size()));
}

// A preflight is answered by the cross-origin layer before routing and before the key check: the
// keyed server gets no key, yet even an unknown path and a POST-only path answer 200 with an empty
// body.
TEST(ApiRouting, PreflightNeedsNoKeyAndReachesNoRoute) {
    ApiServer server(with_key("s3cret"));
    ASSERT_TRUE(server.start());
    for (const char* target : {"/api/setup/config", "/nowhere", "/api/post/test"}) {
        HttpReply reply = exchange(server.port(), "OPTIONS", target,
                                   {{"Origin", "https://example.org"}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_TRUE(reply.body.empty()) << target;
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << target;
        EXPECT_EQ(reply.header("access-control-allow-methods"), "*") << target;
        EXPECT_EQ(reply.header("access-control-allow-headers"), "*") << target;
        EXPECT_EQ(reply.all("vary"), std::vector<std::string>{kVary}) << target;
        // No max-age field, so each browser falls back to its own preflight cache time.
        EXPECT_FALSE(reply.header("access-control-max-age")) << target;
        EXPECT_FALSE(reply.header("access-control-allow-credentials")) << target;
    }
}

// The key is accepted from X-API-Key, from Authorization with the Bearer scheme, or from the key
// query parameter; one matching form is enough, as the case with a wrong header and a right query
// shows.
TEST(ApiKeyCheck, HeaderBearerAndQueryForms) {
    ApiServer server(with_key("s3cret"));
    ASSERT_TRUE(server.start());
    struct Case {
        const char* label;
        const char* target;
        HeaderList headers;
        int status;
    };
    // Header names match in any case but values exactly; only the first X-API-Key field counts;
    // the scheme word "Bearer" is case-sensitive while spaces around the token are trimmed; the
    // query value is percent-decoded before comparison.
    const Case cases[] = {
        {"no key", "/api/get/status", {}, 401},
        {"X-API-Key", "/api/get/status", {{"X-API-Key", "s3cret"}}, 200},
        {"header name in any case", "/api/get/status", {{"x-api-KEY", "s3cret"}}, 200},
        {"X-API-Key with trailing space", "/api/get/status", {{"X-API-Key", "s3cret "}}, 401},
        {"X-API-Key wrong", "/api/get/status", {{"X-API-Key", "s3creT"}}, 401},
        {"first X-API-Key counts", "/api/get/status", {{"X-API-Key", "nope"}, {"X-API-Key", "s3cret"}}, 401},
        {"Bearer", "/api/get/status", {{"Authorization", "Bearer s3cret"}}, 200},
        {"Bearer with spaces around", "/api/get/status", {{"Authorization", "Bearer    s3cret   "}}, 200},
        {"bearer in lower case", "/api/get/status", {{"Authorization", "bearer s3cret"}}, 401},
        {"other scheme", "/api/get/status", {{"Authorization", "Basic s3cret"}}, 401},
        {"query key", "/api/get/status?key=s3cret", {}, 200},
        {"query key percent-encoded", "/api/get/status?key=s3%63ret", {}, 200},
        {"empty query key", "/api/get/status?key=", {}, 401},
        {"wrong header, right query", "/api/get/status?key=s3cret", {{"X-API-Key", "wrong"}}, 200},
        {"messages route", "/api/get/messages", {}, 401},
        {"latest route", "/api/get/messages/latest", {}, 401},
        {"messages route with key", "/api/get/messages?key=s3cret", {}, 200},
        {"page needs no key", "/docs", {}, 200},
    };
    for (const auto& c : cases) {
        HttpReply reply = exchange(server.port(), "GET", c.target, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.label;
        // Every refusal shares one JSON body, its content type and the cross-origin headers.
        if (c.status == 401) {
            EXPECT_EQ(reply.body, kUnauthorized) << c.label;
            EXPECT_EQ(reply.header("content-type"), "application/json") << c.label;
            expect_cors(reply, c.label);
        }
    }

    // A repeated key parameter is rejected by query parsing with a plain-text 400 before any key
    // comparison, even when both values are right.
    HttpReply twice = exchange(server.port(), "GET", "/api/get/status?key=s3cret&key=s3cret");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `key`");
    EXPECT_EQ(twice.header("content-type"), "text/plain; charset=utf-8");
}

// is_authorised takes the headers, the query key if any and the configured key; an empty
// configured key admits everything, otherwise only whole-string equality passes, so "k2" matches
// "k" in neither direction.
TEST(ApiKeyCheck, ComparesWholeKeysOnly) {
    api::Headers none;
    EXPECT_TRUE(api::is_authorised(none, std::nullopt, ""));
    EXPECT_FALSE(api::is_authorised(none, std::nullopt, "k"));
    EXPECT_FALSE(api::is_authorised(none, std::string("k2"), "k"));
    EXPECT_FALSE(api::is_authorised(none, std::string("k"), "k2"));
    api::Headers non_ascii;
    non_ascii.add("X-API-Key", "kłucz");
    // The non-ASCII value is refused from the header but accepted from the query, so header values
    // are not compared as UTF-8 text.
    EXPECT_FALSE(api::is_authorised(non_ascii, std::nullopt, "kłucz"));
    EXPECT_TRUE(api::is_authorised(non_ascii, std::string("kłucz"), "kłucz"));
    api::Headers short_bearer;
    short_bearer.add("Authorization", "Bearer");
    // "Bearer" with no token after it is not read as a token, so it cannot match a key that
    // happens to be "Bearer".
    EXPECT_FALSE(api::is_authorised(short_bearer, std::nullopt, "Bearer"));
}

// Without a key the server accepts only its own origin (loopback name plus its own port) and
// loopback Host names; the literal origin "null" and the same host on another port are refused
// with 403.
TEST(ApiLocalGuard, KeylessServerRefusesForeignPagesAndHosts) {
    ApiServer server(without_key());
    ASSERT_TRUE(server.start());
    // The server's port is chosen at start, so the own-origin and Host cases are built from it at
    // run time.
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* label;
        std::string target;
        HeaderList headers;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"foreign origin", "/api/get/status", {{"Origin", "https://evil.example"}}, 403,
         R"({"error":"forbidden_origin"})"},
        {"same host, other port", "/api/get/status", {{"Origin", "http://127.0.0.1:1"}}, 403,
         R"({"error":"forbidden_origin"})"},
        {"null origin", "/api/get/status", {{"Origin", "null"}}, 403, R"({"error":"forbidden_origin"})"},
        {"own origin 127.0.0.1", "/api/get/status", {{"Origin", "http://127.0.0.1:" + port}}, 200, ""},
        {"own origin localhost", "/api/get/status", {{"Origin", "http://localhost:" + port}}, 200, ""},
        {"own origin [::1]", "/api/get/status", {{"Origin", "http://[::1]:" + port}}, 200, ""},
        {"rebound host name", "/api/get/status", {{"Host", "evil.example:" + port}}, 403,
         R"({"error":"forbidden_host"})"},
        {"rebound host on unknown path", "/api/nothing", {{"Host", "evil.example"}}, 403,
         R"({"error":"forbidden_host"})"},
        {"host localhost", "/api/get/status", {{"Host", "localhost:" + port}}, 200, ""},
        {"host [::1]", "/api/get/status", {{"Host", "[::1]:" + port}}, 200, ""},
        {"host 127.1.2.3", "/api/get/status", {{"Host", "127.1.2.3"}}, 200, ""},
        {"pages are not guarded", "/docs", {{"Host", "evil.example"}, {"Origin", "https://evil.example"}}, 200, ""},
        // Every target form meets the guard.
        {"target without leading slash", "api/get/status", {{"Host", "evil.example"}}, 400, ""},
        {"target without leading slash, own host", "api/get/status", {}, 400, ""},
        {"absolute form, rebound name", "http://evil.example/api/get/status", {}, 403, R"({"error":"forbidden_host"})"},
        {"absolute form, scheme in capitals", "HTTP://evil.example:80/api/get/status", {}, 403,
         R"({"error":"forbidden_host"})"},
        {"absolute form, user part", "http://127.0.0.1@evil.example/api/get/status", {}, 403,
         R"({"error":"forbidden_host"})"},
        {"absolute form, own name, rebound Host", "http://127.0.0.1/api/get/status", {{"Host", "evil.example"}}, 403,
         R"({"error":"forbidden_host"})"},
        {"absolute form, own name", "http://localhost:" + port + "/api/get/status", {}, 200, ""},
        {"authority form", "127.0.0.1:80", {}, 400, ""},
        // HTTP/1.1 allows one Host field only.
        {"two Host fields, foreign second", "/api/get/status", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, 400, ""},
        {"two Host fields, both own", "/api/get/status", {{"Host", "127.0.0.1"}, {"Host", "localhost"}}, 400, ""},
        {"two Host fields on a page", "/docs", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, 400, ""},
    };
    // A body is checked only where the case gives one, so the 400 bodies may vary; even refusals
    // must carry the cross-origin headers.
    for (const auto& c : cases) {
        HttpReply reply = exchange(server.port(), "GET", c.target, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.label;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.label;
        }
        expect_cors(reply, c.label);
    }
}

// With a key set, origin and Host are left to the key check; a second Host field is still 400
// because it breaks the request format, not the guard.
TEST(ApiLocalGuard, KeyedServerLeavesOriginsToTheKey) {
    ApiServer server(with_key("s3cret"));
    ASSERT_TRUE(server.start());
    HttpReply reply = exchange(server.port(), "GET", "/api/get/status",
                               {{"Origin", "https://evil.example"}, {"Host", "evil.example"}, {"X-API-Key", "s3cret"}});
    EXPECT_EQ(reply.status, 200);
    HttpReply two_hosts = exchange(server.port(), "GET", "/api/get/status",
                                   {{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}, {"X-API-Key", "s3cret"}});
    EXPECT_EQ(two_hosts.status, 400);
}

TEST(ApiLocalGuard, LoopbackNames) {
    for (const char* host : {"127.0.0.1", "127.9.9.9", "::1", "[::1]", "localhost", "LOCALHOST", "::ffff:127.0.0.1"})
        EXPECT_TRUE(api::is_loopback_host(host)) << host;
    for (const char* host : {"0.0.0.0", "::", "192.168.1.10", "example.com", "localhost.evil.example", ""})
        EXPECT_FALSE(api::is_loopback_host(host)) << host;
    // host_header_name drops the port and, for bracketed IPv6, the brackets, so "[::1]:80" gives
    // "::1".
    EXPECT_EQ(api::host_header_name("[::1]:80"), "::1");
    EXPECT_EQ(api::host_header_name("example.com:80"), "example.com");
    EXPECT_EQ(api::host_header_name("example.com"), "example.com");
}

// Body extraction fails in a fixed order: wrong content type gives 415, unparsable JSON 400, a
// wrong shape 422; the last two cases pass extraction and reach the handler, whose 404 shows that
// a charset parameter and +json subtypes are accepted.
TEST(ApiBodies, ReadingFailuresAnswerBeforeTheHandler) {
    ApiServer server(without_key());
    ASSERT_TRUE(server.start());
    struct Case {
        const char* label;
        std::optional<std::string> content_type;
        std::string body;
        int status;
        std::string reply_start;
    };
    // 200 opening brackets and nothing else; only the common message prefix is compared, so the
    // parser's detail after the colon may differ.
    const std::string deep(200, '[');
    const Case cases[] = {
        {"no content type", std::nullopt, R"({"id":"x"})", 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", "text/plain", R"({"id":"x"})", 415, "Expected request with `Content-Type: application/json`"},
        {"broken JSON", "application/json", "{", 400, "Failed to parse the request body as JSON: "},
        {"nesting too deep", "application/json", deep, 400, "Failed to parse the request body as JSON: "},
        {"missing member", "application/json", "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `id` at line 1 column 2"},
        {"member twice", "application/json", R"({"id":"a","id":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `id`"},
        {"member of wrong type", "application/json", R"({"id":5})", 422,
         "Failed to deserialize the JSON body into the target type: id: invalid type: integer `5`, expected a string"},
        {"charset parameter", "application/json; charset=utf-8", R"({"id":"none"})", 404, R"({"error":"not_found"})"},
        {"+json subtype", "application/problem+json", R"({"id":"none"})", 404, R"({"error":"not_found"})"},
    };
    for (const auto& c : cases) {
        HeaderList headers;
        if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
        HttpReply reply = exchange(server.port(), "POST", "/api/post/resend", headers, c.body);
        EXPECT_EQ(reply.status, c.status) << c.label;
        // Comparing a prefix of reply_start's length lets one expectation cover both exact bodies
        // and bodies with a variable tail.
        EXPECT_EQ(reply.body.substr(0, c.reply_start.size()), c.reply_start) << c.label << ": " << reply.body;
        expect_cors(reply, c.label);
    }
}

// The body limit is api::kMaxBodyBytes (2 MiB); refused bodies must still get their 413 reply, so
// the server must not close on the client before answering.
TEST(ApiBodies, OverlongBodiesGet413AndTheReplyArrives) {
    ApiServer server(without_key());
    ASSERT_TRUE(server.start());
    const std::string kTooLong = "Failed to buffer the request body: length limit exceeded";

    // Declared length above 2 MiB (3 MB sent anyway).
    std::string big = "{\"id\":\"" + std::string(3'000'000, 'a') + "\"}";
    HttpReply declared =
        exchange(server.port(), "POST", "/api/post/resend", {{"Content-Type", "application/json"}}, big, 20s);
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(declared.body, kTooLong);

    // Exactly 2 MiB is still read.
    std::string at_limit = "{\"id\":\"" + std::string(api::kMaxBodyBytes - 9, 'a') + "\"}";
    ASSERT_EQ(at_limit.size(), api::kMaxBodyBytes);
    HttpReply fits =
        exchange(server.port(), "POST", "/api/post/resend", {{"Content-Type", "application/json"}}, at_limit, 20s);
    EXPECT_EQ(fits.status, 404);

    // Chunked: the limit is found while reading.
    std::string chunked_request =
        "POST /api/post/resend HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::string chunk(1024 * 1024, 'b');
    // Chunk size "100000" is hexadecimal, 1,048,576 bytes; three chunks make 3 MiB, so the limit
    // is crossed during the third chunk although no length was declared.
    for (int i = 0; i < 3; ++i) chunked_request += "100000\r\n" + chunk + "\r\n";
    chunked_request += "0\r\n\r\n";
    auto replies = apitest::parse_replies(apitest::exchange_raw(server.port(), chunked_request, 20s));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 413);
    EXPECT_EQ(replies[0].body, kTooLong);

    // A route that reads no body answers as usual.
    HttpReply ignored = exchange(server.port(), "GET", "/api/get/status", {}, big, 20s);
    EXPECT_EQ(ignored.status, 200);
}

TEST(ApiConnections, HeadLimitKeepAliveAndExpectContinue) {
    ApiServer server(without_key());
    ASSERT_TRUE(server.start());

    // A 70 KiB head exceeds the 64 KiB head limit and is refused with 431.
    std::string huge_head = "GET /api/get/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                            std::string(70 * 1024, 'x') + "\r\nConnection: close\r\n\r\n";
    auto refused = apitest::parse_replies(apitest::exchange_raw(server.port(), huge_head));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 431);

    auto garbage = apitest::parse_replies(apitest::exchange_raw(server.port(), "NOT HTTP AT ALL\r\n\r\n"));
    ASSERT_EQ(garbage.size(), 1u);
    EXPECT_EQ(garbage[0].status, 400);

    // Two requests on one connection, the second closing it.
    std::string two = "GET /api/get/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Pipelined requests are answered in order on one connection, and the second one's Connection:
    // close ends it after its reply.
    auto both = apitest::parse_replies(apitest::exchange_raw(server.port(), two));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].status, 200);
    EXPECT_EQ(both[1].status, 404);

    // A client that waits for "100 Continue" before sending its body.
    int fd = apitest::connect_to(server.port());
    ASSERT_GE(fd, 0);
    const std::string body = R"({"id":"missing"})";
    apitest::send_all(fd, "POST /api/post/resend HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n");
    // The server keeps the connection open while it waits for the body, so this read returns only
    // at the 2 s bound; rfind(..., 0) == 0 checks that the interim reply starts the data.
    std::string interim = apitest::read_until_close(fd, 2s);  // nothing closes yet: bounded wait
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    apitest::send_all(fd, body);
    auto final_replies = apitest::parse_replies(apitest::read_until_close(fd, 10s));
    ::close(fd);
    ASSERT_EQ(final_replies.size(), 1u);
    EXPECT_EQ(final_replies[0].status, 404);
}

// The socket of this process bound to 127.0.0.1:port on our side, listening or not.
std::vector<int> sockets_on_port(int port, bool listening) {
    // Each entry of /proc/self/fd names an open descriptor; getsockname fails for non-sockets,
    // including the one the iterator itself holds, so those are skipped.
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        if (local.ss_family != AF_INET) continue;
        // The test's client end has its own ephemeral local port, so only server-side sockets, the
        // listener and the accepted connections, share the server's port.
        if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port) continue;
        int accepting = 0;
        socklen_t optlen = sizeof accepting;
        // SO_ACCEPTCONN is nonzero only on a listening socket, which separates the listener from
        // accepted connections.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optlen) != 0) continue;
        if ((accepting != 0) == listening) out.push_back(fd);
    }
    return out;
}

TEST(ApiConnections, SocketsAreCloseOnExec) {
    ApiServer server(without_key());
    ASSERT_TRUE(server.start());
    auto listeners = sockets_on_port(server.port(), true);
    // Exactly one IPv4 listener on the port, so the server opens no second socket for it.
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_TRUE(::fcntl(listeners[0], F_GETFD) & FD_CLOEXEC);

    int client = apitest::connect_to(server.port());
    ASSERT_GE(client, 0);
    std::vector<int> accepted;
    // Accepting happens on the server's thread after connect returns, so the test polls until an
    // accepted socket shows up.
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            accepted = sockets_on_port(server.port(), false);
            return !accepted.empty();
        },
        5s));
    for (int fd : accepted) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    ::close(client);
}

TEST(ApiStartup, ListensAndLogsTheAddress) {
    auto& log = qvtest::LogCapture::instance();
    // LogCapture is process-wide; when another log writer is installed nothing can be captured, so
    // the test is skipped instead of failed.
    if (!log.active()) GTEST_SKIP() << "another log writer is installed";
    for (bool web_ui : {true, false}) {
        config::ApiSettings settings = without_key();
        settings.web_ui = web_ui;
        ApiServer server(settings);
        ASSERT_TRUE(server.start());
        const std::string address = "127.0.0.1:" + std::to_string(server.port());
        EXPECT_TRUE(log.wait_for("INFO", "[API] Serwer nasłuchuje na http://" + address +
                                             " (dokumentacja: http://127.0.0.1:" + std::to_string(server.port()) +
                                             ")"));
        // Flushes captured lines before counting, so a missing web-ui line means it was not
        // logged, not that it was still in flight; it must appear exactly once with web_ui on and
        // never with it off.
        log.sync();
        EXPECT_EQ(log.matching("[web-ui] Uruchomiono serwer WWW pomyślnie na http://" + address).size(),
                  web_ui ? 1u : 0u);
    }
}

TEST(ApiStartup, PortInUseIsTheSystemError) {
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 on loopback makes the system choose a port; getsockname then reads it back so
    // the server can be pointed at the same one.
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &len);

    config::ApiSettings settings = without_key();
    settings.port = ntohs(address.sin_port);
    ApiServer server(settings);
    // start()'s return value is not checked; result() is an optional outcome holding either
    // success or an error text, filled in once startup is over.
    server.start();  // the port answers (the other listener): wait for the outcome itself
    ASSERT_TRUE(qvtest::wait_until([&] { return server.result().has_value(); }, 10s));
    ASSERT_FALSE(server.result()->has_value());
    // The error is the system's message text as reported by the server, compared exactly.
    EXPECT_EQ(server.result()->error(), "Address already in use (os error 98)");
    ::close(blocker);
}

TEST(ApiStartup, HostNamesResolveAndUnknownNamesFail) {
    config::ApiSettings settings = without_key();
    settings.host = "localhost";
    ApiServer named(settings);
    // localhost may resolve to ::1 first; either way the server must serve.
    bool up = named.start();
    // Skipped only when startup itself reported an error; a false start without a recorded error
    // still fails the assertion below.
    if (!up && named.result() && !named.result()->has_value())
        GTEST_SKIP() << "localhost cannot be bound here: " << named.result()->error();
    ASSERT_TRUE(up);

    // The .invalid top-level domain is reserved and never resolves, so startup must fail in name
    // lookup; the long wait allows for a slow resolver.
    settings.host = "name-that-does-not-exist.invalid";
    ApiServer unknown(settings);
    EXPECT_FALSE(unknown.start());
    ASSERT_TRUE(qvtest::wait_until([&] { return unknown.result().has_value(); }, 60s));
    ASSERT_FALSE(unknown.result()->has_value());
    EXPECT_EQ(unknown.result()->error().rfind("failed to lookup address information: ", 0), 0u)
        << unknown.result()->error();
}

TEST(ApiStartup, RefusesANetworkAddressWithoutAKey) {
    auto& log = qvtest::LogCapture::instance();
    config::ApiSettings settings = without_key();
    settings.host = "0.0.0.0";
    ApiServer server(settings);
    // Refusing a network address without a key counts as a finished, successful outcome with
    // nothing to report, yet start() is false and no listener accepts connections.
    EXPECT_FALSE(server.start());
    ASSERT_TRUE(server.result().has_value());
    EXPECT_TRUE(server.result()->has_value());  // nothing for the caller to report
    EXPECT_LT(apitest::connect_to(server.port()), 0);
    // The refusal line is checked only when the log capture is active, so the rest of the test
    // still runs without it.
    if (log.active()) {
        EXPECT_TRUE(log.wait_for("ERROR", "[API] Odmowa uruchomienia API na 0.0.0.0:" + std::to_string(server.port()) +
                                              " bez api_key - ustaw api_key albo użyj 127.0.0.1."));
    }
}

}  // namespace
