/*
 * Tests an HTTP client against local servers over plain HTTP, kept-alive connections and TLS with
 * key pinning. Helpers build a client (throwing if its options are refused), drive one request to
 * completion through run_awaitable, and build servers that answer every request the same way.
 * Assertions look both at the returned result and at what the server saw, through its recorded raw
 * requests, its connection count and how connections ended. Requests return a result that either
 * fails with an HttpError kind or succeeds with a status and body, plus a separate body_error when
 * the body went wrong after the head arrived.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/local_tls_server.h"
#include "support/test_support.h"

namespace {

using namespace quorvane::net;
using namespace std::chrono_literals;
using qvtest::tls::http_reply;
using qvtest::tls::LocalServer;
using qvtest::tls::Reply;
using qvtest::tls::run_awaitable;

// Turns the result of create into a client, or throws runtime_error carrying the error text, so
// options that are refused fail the test at once instead of yielding an empty client.
std::shared_ptr<const HttpClient> make_client(HttpClientOptions options) {
    auto client = HttpClient::create(std::move(options));
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// Runs one request to completion and returns its result. Headers and body default to empty, which
// is what the empty POST case relies on to get Content-Length: 0.
HttpResult send(const std::shared_ptr<const HttpClient>& client, std::string method, std::string url,
                HttpHeaders headers = {}, std::string body = {}) {
    return run_awaitable(client->request(std::move(method), std::move(url), std::move(headers), std::move(body)));
}

// The handler ignores the request it receives and returns the same reply every time. It captures
// by value so it outlives its arguments. Extra headers are raw "Name: value" lines.
LocalServer::Handler reply_with(int status, std::string reason, std::string body,
                                std::vector<std::string> headers = {}) {
    return [=](const std::string&) { return Reply{http_reply(status, reason, body, headers)}; };
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
    // The two reply headers differ only in case, so the lookup of "X-REPLY" below expecting "a"
    // checks that lookup ignores case and returns the first of the duplicates.
    LocalServer server(reply_with(201, "Created", "done", {"X-Reply: a", "x-reply: b"}));
    server.start();
    HttpClientOptions options;
    // These defaults go on every request from this client unless the request names the same
    // header.
    options.default_headers = {{"User-Agent", "Quorvane/1.0.0"}, {"Accept", "application/json"}};
    auto client = make_client(options);

    // The percent-escapes in the path and query must reach the server byte for byte, neither
    // decoded nor encoded again, as the request-line check below shows.
    auto result = send(client, "PATCH", server.http_base() + "/path/a%20b?q=1&r=%C5%81", {{"accept", "text/plain"}},
                       "{\"k\":1}");
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_EQ(result->status, 201u);
    EXPECT_EQ(result->body, "done");
    EXPECT_EQ(result->header("X-REPLY"), "a");
    EXPECT_FALSE(result->header("missing"));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    // rfind at position 0 returning 0 is a starts-with test on the raw request.
    EXPECT_EQ(r.rfind("PATCH /path/a%20b?q=1&r=%C5%81 HTTP/1.1\r\n", 0), 0u) << r;
    // Host is built from the URL, address and port together.
    EXPECT_NE(r.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("User-Agent: Quorvane/1.0.0\r\n"), std::string::npos) << r;
    // The request's own header replaces the default of the same name.
    EXPECT_NE(r.find("accept: text/plain\r\n"), std::string::npos) << r;
    // The default Accept value must be absent altogether, so the lowercase request header replaced
    // it rather than being added beside it.
    EXPECT_EQ(r.find("application/json"), std::string::npos) << r;
    // The body {"k":1} is 7 bytes, so Content-Length is 7 and the last 7 bytes of the raw request
    // are exactly the body.
    EXPECT_NE(r.find("Content-Length: 7\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 7), "{\"k\":1}");
}

TEST(HttpClient, AnyMethodAndEmptyPost) {
    LocalServer server(reply_with(204, "No Content", ""));
    server.start();
    auto client = HttpClient::create_default();
    // The base URL has no path, and the check below expects the request target to be "/".
    auto purge = send(client, "PURGE", server.http_base());
    ASSERT_TRUE(purge) << purge.error().chain_text();
    EXPECT_EQ(purge->status, 204u);
    auto post = send(client, "POST", server.http_base() + "/p");
    ASSERT_TRUE(post);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("PURGE / HTTP/1.1\r\n", 0), 0u);
    // A POST with no body still announces Content-Length: 0.
    EXPECT_NE(requests[1].find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    LocalServer target(reply_with(200, "OK", "target"));
    target.start();
    // This server answers with a redirect to the other server.
    LocalServer server(reply_with(302, "Found", "", {"Location: " + target.http_base() + "/x"}));
    server.start();
    auto result = send(HttpClient::create_default(), "GET", server.http_base() + "/start");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 302u);
    EXPECT_EQ(server.requests().size(), 1u);
    // The target never saw a connection: the client hands back the 302 as is.
    EXPECT_EQ(target.connections(), 0);
}

TEST(HttpClient, InvalidHeadersAreNeverSent) {
    LocalServer server(reply_with(200, "OK", ""));
    server.start();
    auto client = HttpClient::create_default();
    struct Case {
        const char* label;
        HttpHeaders headers;
    };
    // Each case carries one forbidden control byte or an unusable header name. Tab and non-ASCII
    // bytes are allowed and are tested further down.
    const Case cases[] = {
        {"line feed", {{"Cookie", "a=1\nInjected: yes"}}},
        {"carriage return", {{"Authorization", "Bearer x\r"}}},
        {"nul", {{"X", std::string("a\0b", 3)}}},
        {"del", {{"X", "a\x7f"}}},
        {"unit separator", {{"X", "a\x1f"}}},
        {"bad name", {{"Bad Name", "v"}}},
        {"empty name", {{"", "v"}}},
    };
    for (const auto& c : cases) {
        auto result = send(client, "GET", server.http_base(), c.headers);
        // Each case must be refused as InvalidRequest before anything is sent.
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error().kind, HttpError::Kind::InvalidRequest) << c.label;
        for (const auto& h : c.headers) {
            // Empty values and the plain "v" of the bad-name cases are skipped, since they could
            // match ordinary error text. Any other rejected value must not be echoed in the error
            // chain.
            if (!h.value.empty() && h.value != "v") {
                EXPECT_EQ(result.error().chain_text().find(h.value), std::string::npos) << "value shown: " << c.label;
            }
        }
    }
    // No case opened a connection, so validation happens before connecting.
    EXPECT_EQ(server.connections(), 0);

    // Tab and UTF-8 bytes above ASCII are valid header content and the request goes through.
    auto tab = send(client, "GET", server.http_base(), {{"X-Tab", "a\tb"}, {"X-Utf8", "Łódź"}});
    ASSERT_TRUE(tab) << tab.error().chain_text();
    EXPECT_EQ(server.connections(), 1);

    HttpClientOptions options;
    options.default_headers = {{"Referer", "x\ny"}};
    // A bad default header makes create itself fail, not just each later request.
    EXPECT_FALSE(HttpClient::create(options));
}

TEST(HttpClient, InvalidUrls) {
    auto client = HttpClient::create_default();
    // The cases are an unsupported scheme, text that is not a URL, an empty host and a host
    // containing a space.
    for (std::string url : {"ftp://127.0.0.1/", "not a url", "http:///nohost", "https://exa mple.com/"}) {
        auto result = send(client, "GET", url);
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error().kind, HttpError::Kind::InvalidRequest) << url;
        // "mple" comes only from the last URL, so finding it would mean the error text repeats the
        // URL.
        EXPECT_EQ(result.error().chain_text().find("mple"), std::string::npos) << "URL shown";
    }
}

TEST(HttpClient, WholeRequestTimeout) {
    // The server waits 3000ms before answering while the client allows 300ms. The 2500ms bound
    // below leaves slack yet still sits under the server's delay.
    LocalServer server([](const std::string&) { return Reply{http_reply(200, "OK", "late"), 3000ms}; });
    server.start();
    HttpClientOptions options;
    options.timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto result = send(make_client(options), "GET", server.http_base());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    // A timeout must not be classed as a certificate problem.
    EXPECT_FALSE(is_certificate_error(result.error().chain_text()));
}

// A server that answers at once with a long body, floods it across the client's
// deadline, then goes silent while holding the connection open. With a flooded
// socket every read completes at once, so when the deadline passes no read may be
// pending: the limit must still end the request there, not when the server
// finally lets go.
TEST(HttpClient, TimeoutHoldsWhileTheServerFloodsAcrossTheDeadline) {
    // A raw listening socket is used instead of LocalServer so the reply can be timed byte by
    // byte.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr is zeroed, so sin_port is 0 and the system picks a free port, read back by getsockname.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    // Long enough that the head arrives before the deadline also on a loaded
    // machine: the flood, not the head, has to cross it.
    constexpr auto kLimit = 1500ms;
    std::atomic<bool> client_done{false};
    std::thread server([&] {
        const int conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0) return;
        std::string request;
        char buf[4096];
        // Reads until the blank line that ends the request headers, or until the peer closes.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const auto started = std::chrono::steady_clock::now();
        // Announces 200,000,000 body bytes so the body can never finish within the test.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\n";
        ::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
        // Sleeps until 60ms before the client's deadline, then floods until 150ms past it, capped
        // at 48 MiB (50,331,648 bytes), so the deadline falls in the middle of the flood.
        std::this_thread::sleep_until(started + kLimit - 60ms);
        const std::string chunk(64 * 1024, 'x');
        std::size_t sent = 0;
        while (std::chrono::steady_clock::now() < started + kLimit + 150ms && sent < (48u << 20)) {
            ssize_t n = ::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Holds the connection open for up to 10s until the client is done, so only the client's
        // own limit can end the request.
        qvtest::wait_until([&] { return client_done.load(); }, 10000ms);
        ::close(conn);
    });

    HttpClientOptions options;
    options.timeout = kLimit;
    // 256 MiB (268,435,456 bytes) is above the announced 200,000,000, so the body limit cannot be
    // what ends the request.
    options.body_limit = std::size_t{256} << 20;
    const auto started = std::chrono::steady_clock::now();
    auto result = send(make_client(options), "GET", "http://127.0.0.1:" + std::to_string(port) + "/");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Set before join so the server thread stops waiting and closes at once.
    client_done = true;
    server.join();
    ::close(listener);

    // kLimit plus 4000ms is 5.5s, well short of the server's 10s hold, so passing means the
    // deadline ended the request.
    EXPECT_LT(elapsed, kLimit + 4000ms);
    // The head arrived in time, so the request succeeds and the timeout during the body is
    // reported as body_error, not as a failed request.
    ASSERT_TRUE(result) << result.error().chain_text();
    ASSERT_TRUE(result->body_error);
    EXPECT_EQ(result->body_error->kind, HttpError::Kind::Timeout) << result->body_error->chain_text();
}

TEST(HttpClient, TransportErrors) {
    // Nothing listens on this port, so the connection is refused.
    const int port = qvtest::free_port();
    auto refused = send(HttpClient::create_default(), "GET", "http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect);
    // A connect failure carries at least one underlying cause.
    EXPECT_FALSE(refused.error().causes.empty());
    EXPECT_FALSE(is_certificate_error(refused.error().chain_text()));
    EXPECT_FALSE(exit_on_tls_interception(refused.error()));

    // This server sends nothing back, and the request must fail as Io.
    LocalServer dropping([](const std::string&) { return Reply{"", 0ms, true}; });
    dropping.start();
    auto dropped = send(HttpClient::create_default(), "GET", dropping.http_base());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, HttpError::Kind::Io);

    LocalServer short_body([](const std::string&) {
        // Announces 100 body bytes, sends 10, then closes.
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten!!"};
    });
    short_body.start();
    auto partial = send(HttpClient::create_default(), "GET", short_body.http_base());
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->status, 200u);
    // The status still comes back, with the short body reported in body_error.
    ASSERT_TRUE(partial->body_error);
}

TEST(HttpClient, ProxyVariablesAreIgnored) {
    LocalServer server(reply_with(200, "OK", "direct"));
    server.start();
    const std::string dead = "http://127.0.0.1:" + std::to_string(qvtest::free_port());
    // Every usual proxy variable points at a port with nothing listening, so honoring any of them
    // would fail the request.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, dead.c_str(), 1);
    }
    auto result = send(HttpClient::create_default(), "GET", server.http_base());
    // The variables are cleared before any assertion so a failure cannot leave them set for later
    // tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_EQ(result->body, "direct");
}

// ---- kept-alive connections ----

// `count` GETs of `url` one after another on one io_context, `pause` before
// each but the first.
boost::asio::awaitable<std::vector<HttpResult>> in_turn(std::shared_ptr<const HttpClient> client, std::string url,
                                                        int count, std::chrono::milliseconds pause = 0ms) {
    // Each request is awaited before the next starts, so a connection kept idle by one request can
    // be taken by the next.
    std::vector<HttpResult> results;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && pause > 0ms) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Failures are collected as results, not thrown, so callers can check each one.
        results.push_back(co_await client->request("GET", url, {}, ""));
    }
    co_return results;
}

// A 10s limit keeps slow runs from failing; max_idle sets how many idle connections the client may
// keep.
HttpClientOptions keeping(std::size_t max_idle) {
    HttpClientOptions options;
    options.timeout = 10s;
    options.max_idle_connections = max_idle;
    return options;
}

TEST(HttpClientKeepAlive, WhichConnectionsAreKept) {
    // The plain reply with its last argument true is the one the "kept" case serves three times
    // over one connection.
    const std::string kept = http_reply(200, "OK", "ok", {}, true);
    struct Case {
        const char* label;
        std::string reply;
        std::size_t max_idle;
        int connections;  // for three requests
    };
    // The expected count is over three requests: 1 means the connection was reused each time, 3
    // means a new one each time.
    const Case cases[] = {
        {"kept", kept, 2, 1},
        {"server says close", http_reply(200, "OK", "ok"), 2, 3},
        {"client keeps none (rule actions)", kept, 0, 3},
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2, 3},
        {"server allows 1 s idle, less the margin", http_reply(200, "OK", "ok", {"Keep-Alive: timeout=1"}, true), 2, 3},
        {"server allows 5 s idle", http_reply(200, "OK", "ok", {"Keep-Alive: timeout=5, max=100"}, true), 2, 1},
        {"bytes after the response", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", 2, 3},
    };
    for (const auto& c : cases) {
        // The handler captures the case by reference, which holds because the server is destroyed
        // within the same loop pass.
        LocalServer server([&](const std::string&) { return Reply{c.reply}; });
        // The server keeps connections open after each reply, so any closing counted here comes
        // from the client's choice.
        server.keep_alive();
        server.start();
        auto results = qvtest::tls::run_until_done(in_turn(make_client(keeping(c.max_idle)), server.http_base(), 3));
        for (auto& r : results) {
            ASSERT_TRUE(r) << c.label << ": " << r.error().chain_text();
            EXPECT_EQ(r->body, "ok") << c.label;
        }
        EXPECT_EQ(server.requests().size(), 3u) << c.label;
        EXPECT_EQ(server.connections(), c.connections) << c.label;
    }
}

// Requests at the same time never share a connection; afterwards each waits
// for the next request.
TEST(HttpClientKeepAlive, ConcurrentRequestsTakeOneConnectionEach) {
    // The 200ms delay makes both requests of a round overlap, so each needs its own connection.
    // The second round reuses both, giving 4 requests over 2 connections.
    LocalServer server([](const std::string&) { return Reply{http_reply(200, "OK", "ok", {}, true), 200ms}; });
    server.keep_alive();
    server.start();
    auto client = make_client(keeping(2));
    boost::asio::io_context io;
    for (int round = 0; round < 2; ++round) {
        auto a = boost::asio::co_spawn(io, client->request("GET", server.http_base(), {}, ""), boost::asio::use_future);
        auto b = boost::asio::co_spawn(io, client->request("GET", server.http_base(), {}, ""), boost::asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The futures become ready only as this thread runs the io_context, so it is polled in
        // 50ms slices up to a 20s deadline.
        while ((a.wait_for(0s) != std::future_status::ready || b.wait_for(0s) != std::future_status::ready) &&
               std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(50ms);
        }
        for (auto* f : {&a, &b}) {
            ASSERT_EQ(f->wait_for(0s), std::future_status::ready) << "round " << round;
            auto result = f->get();
            ASSERT_TRUE(result) << result.error().chain_text();
        }
    }
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClientKeepAlive, ServerClosingAnIdleConnectionCostsNothing) {
    LocalServer server([](const std::string&) { return Reply{http_reply(200, "OK", "ok", {}, true)}; });
    // The server drops idle connections after 100ms and the client pauses 400ms, so the second
    // request must notice the drop and open a new connection instead of failing.
    server.keep_alive(100ms);
    server.start();
    auto results = qvtest::tls::run_until_done(in_turn(make_client(keeping(2)), server.http_base(), 2, 400ms));
    for (auto& r : results) ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClientKeepAlive, ServerClosingAfterTheRequestIsOneFailedRequest) {
    auto count = std::make_shared<std::atomic<int>>(0);
    LocalServer server([count](const std::string&) {
        // fetch_add returns the earlier value, so only the second request (count 1) gets a dropped
        // connection with no reply.
        if (count->fetch_add(1) == 1) return Reply{"", 0ms, true};
        return Reply{http_reply(200, "OK", "ok", {}, true)};
    });
    server.keep_alive();
    server.start();
    auto results = qvtest::tls::run_until_done(in_turn(make_client(keeping(2)), server.http_base(), 3));
    ASSERT_TRUE(results[0]) << results[0].error().chain_text();
    // The second request fails with Io and the exact message text; it is not retried.
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().kind, HttpError::Kind::Io);
    EXPECT_EQ(results[1].error().chain_text(),
              "błąd odczytu odpowiedzi połączenie zamknięte przez serwer przed odpowiedzią");
    EXPECT_FALSE(is_certificate_error(results[1].error().chain_text()));
    ASSERT_TRUE(results[2]) << results[2].error().chain_text();
    // The failed request was sent once: no hidden second try on a new connection.
    EXPECT_EQ(server.requests().size(), 3u);
    // The first connection served requests one and two; the third request needed a new one.
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClientKeepAlive, IdleLimitClosesTheConnection) {
    LocalServer server([](const std::string&) { return Reply{http_reply(200, "OK", "ok", {}, true)}; });
    server.keep_alive(10s);
    server.start();
    HttpClientOptions options = keeping(2);
    // The idle limit of 200ms is far shorter than the server's 10s, so closing within the 700ms
    // wait can only come from the client's timer.
    options.idle_limit = 200ms;
    auto client = make_client(options);
    auto run = [](std::shared_ptr<const HttpClient> client, std::string url,
                  const LocalServer* server) -> boost::asio::awaitable<std::pair<int, int>> {
        auto first = co_await client->request("GET", url, {}, "");
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 700ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // Closed by the client's own timer, not at the next request.
        const int closed_while_idle = server->closed_by_client();
        auto second = co_await client->request("GET", url, {}, "");
        // Adding the two bools counts the good replies, 0 to 2.
        co_return std::pair{closed_while_idle, (first && first->body == "ok") + (second && second->body == "ok")};
    };
    auto [closed_while_idle, ok] = qvtest::tls::run_until_done(run(client, server.http_base(), &server));
    EXPECT_EQ(closed_while_idle, 1);
    EXPECT_EQ(ok, 2);
    // The idle connection was closed, so the second request opened a new one.
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, StatusTexts) {
    // Formats the code followed by its reason phrase; an unknown code such as 599 gets the
    // placeholder.
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// ---- over TLS ----

class HttpsClient : public ::testing::Test {
protected:
    // Test certificates issued for this one name, trusted through a policy built from their CA's
    // PEM.
    qvtest::tls::TestPki pki{{"api.streamelements.com"}};
    TrustPolicy trust = local_trust_policy(pki.ca.pem());

    // Each call builds a fresh client pinned to pin_host. connect_to sends the TCP connection to a
    // given address while the URL keeps its host name. The server argument is unused.
    HttpResult get(const LocalServer& server, const std::string& url, const std::string& pin_host,
                   std::optional<std::string> connect_to = std::nullopt, const TrustPolicy* policy = nullptr) {
        HttpClientOptions options;
        options.tls = pinned_client_config(pin_host, policy ? *policy : trust);
        options.connect_to = std::move(connect_to);
        options.timeout = 10s;
        (void)server;
        return send(make_client(options), "GET", url);
    }
};

TEST_F(HttpsClient, ValidChainWithNameOrAddress) {
    // The server presents the leaf with the intermediate, so the chain reaches the test CA.
    LocalServer server(reply_with(200, "OK", "secure"), &pki.leaf, {pki.intermediate});
    server.start();
    auto by_name = get(server, server.https_base("localhost") + "/", "localhost");
    ASSERT_TRUE(by_name) << by_name.error().chain_text();
    EXPECT_EQ(by_name->body, "secure");
    // The same certificate must also validate when reached by IP address.
    auto by_ip = get(server, server.https_base() + "/", "127.0.0.1");
    ASSERT_TRUE(by_ip) << by_ip.error().chain_text();
}

TEST_F(HttpsClient, PinsOverTheWire) {
    TrustPolicy pinned = trust;
    // Adds a pin on the intermediate's key for the URL's host.
    pinned.pin_rules.push_back({"api.streamelements.com", false, {pki.intermediate.pin()}});
    const std::string url = "https://api.streamelements.com/kappa";
    {
        LocalServer server(reply_with(200, "OK", "pinned"), &pki.leaf, {pki.intermediate});
        server.start();
        // The host name is never resolved; the connection goes to the local server, and Host still
        // carries the URL's name.
        auto ok = get(server, url, "api.streamelements.com", server.address(), &pinned);
        ASSERT_TRUE(ok) << ok.error().chain_text();
        EXPECT_NE(server.requests().at(0).find("Host: api.streamelements.com\r\n"), std::string::npos);
    }
    {
        // A CA-valid certificate under the production pin table: PIN_MISMATCH.
        TrustPolicy production = builtin_trust_policy();
        // The built-in pin table with the test CA as its only anchor: the chain validates but no
        // built-in pin matches it.
        production.anchors_pem = pki.ca.pem();
        LocalServer server(reply_with(200, "OK", "forged"), &pki.leaf, {pki.intermediate});
        server.start();
        auto forged = get(server, url, "api.streamelements.com", server.address(), &production);
        ASSERT_FALSE(forged);
        EXPECT_EQ(forged.error().kind, HttpError::Kind::Tls);
        EXPECT_NE(forged.error().chain_text().find(kPinMismatchText), std::string::npos)
            << forged.error().chain_text();
        EXPECT_TRUE(is_certificate_error(forged.error().chain_text()));
        // The handshake fails before any request is sent.
        EXPECT_TRUE(server.requests().empty());
    }
    {
        // The server appends a certificate whose key is pinned but that the chain
        // does not use.
        const qvtest::tls::Cert decoy = qvtest::tls::make_ca("Decoy");
        TrustPolicy decoy_pinned = trust;
        // The pin names only the decoy, which the server appends but which the chain never uses,
        // so a pinned key merely present in the handshake must not pass.
        decoy_pinned.pin_rules.push_back({"api.streamelements.com", false, {decoy.pin()}});
        LocalServer server(reply_with(200, "OK", "x"), &pki.leaf, {pki.intermediate, decoy});
        server.start();
        auto appended = get(server, url, "api.streamelements.com", server.address(), &decoy_pinned);
        ASSERT_FALSE(appended);
        EXPECT_NE(appended.error().chain_text().find(kPinMismatchText), std::string::npos)
            << appended.error().chain_text();
    }
}

TEST_F(HttpsClient, StandardValidationFailuresAreCertificateErrors) {
    // Per its label this leaf is already expired.
    const qvtest::tls::Cert expired = qvtest::tls::make_leaf(pki.intermediate, {"localhost"}, {}, -60);
    const qvtest::tls::Cert wrong_name = qvtest::tls::make_leaf(pki.intermediate, {"elsewhere.test"});
    const qvtest::tls::Cert self_signed = qvtest::tls::make_cert({"localhost", false, {"localhost"}, {}});
    struct Case {
        const char* label;
        const qvtest::tls::Cert* leaf;
        std::vector<qvtest::tls::Cert> chain;
        const char* cause;
    };
    // Each cause is a substring the verifier is expected to report for that failure.
    const Case cases[] = {
        {"expired", &expired, {pki.intermediate}, "certificate has expired"},
        {"wrong name", &wrong_name, {pki.intermediate}, "hostname mismatch"},
        {"self-signed", &self_signed, {}, "self-signed certificate"},
        {"missing intermediate", &pki.leaf, {}, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        LocalServer server(reply_with(200, "OK", "x"), c.leaf, c.chain);
        server.start();
        auto result = get(server, server.https_base("localhost") + "/", "localhost");
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error().kind, HttpError::Kind::Tls) << c.label;
        const std::string text = result.error().chain_text();
        EXPECT_NE(text.find(c.cause), std::string::npos) << c.label << ": " << text;
        // Every case also carries the general verification failure text.
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << c.label << ": " << text;
        EXPECT_TRUE(is_certificate_error(text)) << c.label;
    }
}

// Connections made at the same time with one shared pinned configuration: each
// handshake checks its own server name and keeps its own verification result.
TEST_F(HttpsClient, ConnectionsSharingAConfigurationKeepTheirOwnNameAndResult) {
    // A second PKI for the same name with a different CA. The policy trusts both CAs but pins only
    // the first intermediate, so the second chain passes CA checks and fails the pin.
    const qvtest::tls::TestPki other{{"api.streamelements.com"}};
    const qvtest::tls::Cert misnamed = qvtest::tls::make_leaf(pki.intermediate, {"elsewhere.test"});
    TrustPolicy pinned = local_trust_policy(pki.ca.pem() + other.ca.pem(),
                                            {{"api.streamelements.com", false, {pki.intermediate.pin()}}});
    const TlsConfig shared = pinned_client_config("api.streamelements.com", pinned);
    // Building the configuration twice from the same inputs gives an equal result.
    ASSERT_EQ(pinned_client_config("api.streamelements.com", pinned), shared);

    LocalServer good(reply_with(200, "OK", "pinned"), &pki.leaf, {pki.intermediate});
    LocalServer forged(reply_with(200, "OK", "forged"), &other.leaf, {other.intermediate});
    LocalServer wrong_name(reply_with(200, "OK", "misnamed"), &misnamed, {pki.intermediate});
    for (LocalServer* server : {&good, &forged, &wrong_name}) server->start();

    // Clients differ only in where they connect; all share the one TlsConfig.
    auto client_for = [&](const LocalServer& server) {
        HttpClientOptions options;
        options.tls = shared;
        options.connect_to = server.address();
        options.timeout = 10s;
        return make_client(options);
    };
    constexpr int kRounds = 4;
    std::vector<std::future<HttpResult>> good_results, forged_results, misnamed_results;
    std::vector<std::shared_ptr<const HttpClient>> clients;
    boost::asio::io_context io;
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts one request per server, so 12 handshakes run together across the
        // threads below.
        for (auto [server, out] : {std::pair{&good, &good_results}, std::pair{&forged, &forged_results},
                                   std::pair{&wrong_name, &misnamed_results}}) {
            clients.push_back(client_for(*server));
            out->push_back(boost::asio::co_spawn(
                io, clients.back()->request("GET", "https://api.streamelements.com/", {}, ""),
                boost::asio::use_future));
        }
    }
    std::vector<std::thread> threads;
    // run_for bounds the run at 30s in case a request hangs.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run_for(30s); });
    for (auto& t : threads) t.join();

    for (int round = 0; round < kRounds; ++round) {
        auto ok = good_results[round].get();
        ASSERT_TRUE(ok) << ok.error().chain_text();
        EXPECT_EQ(ok->body, "pinned");
        auto pin = forged_results[round].get();
        ASSERT_FALSE(pin);
        EXPECT_NE(pin.error().chain_text().find(kPinMismatchText), std::string::npos) << pin.error().chain_text();
        auto name = misnamed_results[round].get();
        ASSERT_FALSE(name);
        EXPECT_NE(name.error().chain_text().find("hostname mismatch"), std::string::npos) << name.error().chain_text();
        // The misnamed server fails on its name, not on the pin, so each handshake kept its own
        // result.
        EXPECT_EQ(name.error().chain_text().find(kPinMismatchText), std::string::npos) << name.error().chain_text();
    }
}

TEST_F(HttpsClient, PlainServerIsNoCertificateError) {
    LocalServer plain(reply_with(200, "OK", "x"));
    // The server answers the TLS hello with plain HTTP text, so the handshake fails without any
    // certificate involved.
    plain.set_greeting("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    plain.start();
    auto result = get(plain, plain.https_base("localhost") + "/", "localhost");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpError::Kind::Tls);
    // This TLS failure must not be classed as a certificate error.
    EXPECT_FALSE(is_certificate_error(result.error().chain_text())) << result.error().chain_text();
}

}  // namespace

TEST_F(HttpsClient, UnusableDefaultHeadersKeepThePinnedConfiguration) {
    LocalServer server(reply_with(200, "OK", "kept"), &pki.leaf, {pki.intermediate});
    server.start();
    HttpClientOptions options;
    options.tls = pinned_client_config("localhost", trust);
    options.default_headers.push_back({"X-Broken", "a\nb"});
    options.timeout = 10s;
    // The client is built despite the bad default header; the checks below show it still uses the
    // pinned configuration and never sends that header.
    auto client = HttpClient::create_pinned_with_fallback(std::move(options), "localhost");
    // Only the test CA's chain validates: an unpinned default client would refuse it.
    auto result = send(client, "GET", server.https_base("localhost") + "/");
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_EQ(result->body, "kept");
    EXPECT_EQ(server.requests().at(0).find("X-Broken"), std::string::npos);
}
