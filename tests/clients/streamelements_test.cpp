/*
 * Tests the StreamElements tip client against a local TLS server that poses as
 * api.streamelements.com. The pure helpers come first: nickname-to-user derivation, the exact JSON
 * body, the URL and the retry delay. The full send_tip path follows: request shape, retry counts
 * and delays, error texts, logs, connection reuse and exit on an untrusted certificate. A fake
 * sleeper records each retry delay instead of waiting, so retry cases run at once and their waits
 * can be compared.
 */
#include "clients/streamelements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/value_parsing.h"
#include "net/local_tls_server.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using clients::StreamElementsError;
using qvtest::tls::http_reply;
using qvtest::tls::LocalServer;
using qvtest::tls::Reply;
using qvtest::tls::run_awaitable;

// The DEBUG log in NetworkFailuresAreRetriedAndLogged shows "Alert 01234567", the first eight
// characters of this fixed id; the amount is in grosze, so 1234 is sent as 12.34.
domain::Alert make_alert(std::string nickname, std::int64_t amount, std::string message) {
    domain::Alert alert;
    alert.id = "0123456789abcdef-0000";
    alert.nickname = nickname;
    alert.short_nickname = domain::short_nickname(nickname);
    alert.amount = amount;
    alert.message = std::move(message);
    return alert;
}

// Stands in for the client's sleeper: it stores the delay in seconds and returns at once, so a
// retry sequence such as {1, 2} costs no real time.
boost::asio::awaitable<void> record_delay(std::shared_ptr<std::vector<double>> out, std::chrono::duration<double> d) {
    out->push_back(d.count());
    co_return;
}

// Answers the n-th request with the n-th reply (the last one repeats).
LocalServer::Handler script(std::vector<std::string> replies) {
    // The counter is shared and atomic, so every copy of the handler advances the same count.
    // `replies` must hold at least one entry, because the clamp uses replies.size() - 1.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [replies = std::move(replies), next](const std::string&) {
        std::size_t i = std::min(next->fetch_add(1), replies.size() - 1);
        return Reply{replies[i]};
    };
}

// Gives the reply the reason phrase net::canonical_reason assigns to `code`, so tests only choose
// the number.
std::string status(int code, std::string body = "", std::vector<std::string> headers = {}) {
    return http_reply(code, std::string(net::canonical_reason(static_cast<unsigned>(code))), body, headers);
}

// The smallest body the client accepts as delivered: a JSON object whose "status" is "success".
const std::string kSuccess = R"({"status":"success","_id":"x"})";

// A local StreamElements: its certificate names api.streamelements.com and chains
// to a test CA; the client connects to 127.0.0.1 and pins the intermediate.
class LocalStreamElements : public ::testing::Test {
protected:
    // The leaf certificate names api.streamelements.com, so it matches the endpoint host even
    // though the server listens on 127.0.0.1.
    qvtest::tls::TestPki pki{{"api.streamelements.com"}};
    // Shared through a pointer so the sleeper lambda inside each client copy appends to the same
    // vector the fixture reads; tests with several cases clear it first.
    std::shared_ptr<std::vector<double>> delays = std::make_shared<std::vector<double>>();

    net::TrustPolicy trust() const {
        // Trusts the test CA as anchor and pins the test intermediate for api.streamelements.com,
        // so only chains from this fixture's PKI pass.
        return net::local_trust_policy(pki.ca.pem(), {{"api.streamelements.com", false, {pki.intermediate.pin()}}});
    }

    clients::StreamElementsClient client(const LocalServer& server, std::uint32_t retries = 3,
                                         std::string jwt = " tok-123 ") {
        // The URL and host name stay the real ones, for TLS name checking and the Host header,
        // while the third field sends the connection to the local server.
        net::Endpoint endpoint{"https://api.streamelements.com", "api.streamelements.com", server.address()};
        // The padded channel, token and fallback e-mail check trimming and encoding: " tok-123 "
        // is sent as "Bearer tok-123", "chan 1/2" as "chan%201%2F2" and " Alerts@Box " ends up as
        // "alerts@box" in the tip e-mail.
        auto c = clients::new_streamelements_client("chan 1/2", std::move(jwt), " Alerts@Box ", 10s, retries,
                                                    endpoint, trust());
        c.sleeper = [d = delays](std::chrono::duration<double> delay) { return record_delay(d, delay); };
        return c;
    }

    clients::SendTipResult send(const clients::StreamElementsClient& c,
                                std::optional<std::string> email = std::nullopt) {
        return run_awaitable(clients::send_tip(c, make_alert("  Łukasz_M-99!! ", 1234, "Dzięki"), std::move(email)));
    }
};

TEST(TipPieces, ExactBodyWithPolishNickname) {
    auto user = clients::derive_tip_user("  Łukasz_M-99!! ", std::nullopt, " Alerts@Box ");
    EXPECT_EQ(user.username, "Łukasz_M-99!!");
    EXPECT_EQ(user.user_id, "ukasz_m-99");
    EXPECT_EQ(user.email, "ukasz_m_99-alerts@box");
    EXPECT_EQ(clients::build_tip_body(1234, "Dzięki \"x\"\n\x01 #tag", user),
              R"({"amount":12.34,"currency":"PLN","imported":true,"message":"Dzięki \"x\"\n\u0001 #tag",)"
              R"("provider":"Tipply","user":{"email":"ukasz_m_99-alerts@box","userId":"ukasz_m-99",)"
              R"("username":"Łukasz_M-99!!"}})");
}

// Grosze become a decimal PLN amount with at least one fractional digit: 5 gives "0.05", 1000
// gives "10.0", 0 gives "0.0".
TEST(TipPieces, Amounts) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {1, "0.01"}, {5, "0.05"}, {0, "0.0"}, {1000, "10.0"}, {1234, "12.34"}, {100000000, "1000000.0"},
    };
    for (const auto& [grosze, text] : cases) {
        EXPECT_EQ(clients::build_tip_body(grosze, "", {"e", "u", "n"}),
                  std::string(R"({"amount":)") + text +
                      R"(,"currency":"PLN","imported":true,"message":"","provider":"Tipply",)"
                      R"("user":{"email":"e","userId":"u","username":"n"}})")
            << grosze;
    }
}

// The expected values set these rules. A blank nickname becomes "anonymous", while a symbol-only
// one keeps its username but gets the userId "anonymous". A given e-mail containing '@' is used
// verbatim, untrimmed. A fallback without both a local part and a domain is replaced by
// config::default_fallback_email(). After short_nickname, the 30-character nickname is 25
// characters. In the e-mail slug, '-' at the ends is dropped and runs of '_' become one.
TEST(TipPieces, UserDerivation) {
    const std::string fallback = config::default_fallback_email();
    struct Case {
        const char* label;
        std::string nickname;
        std::optional<std::string> email;
        std::string fallback_email;
        std::string username, user_id, expected_email;
    };
    const Case cases[] = {
        {"blank nickname", "   ", std::nullopt, "a@b", "anonymous", "anonymous", "anonymous-a@b"},
        {"only symbols", "!!!", std::nullopt, "a@b", "!!!", "anonymous", "anonymous-a@b"},
        {"given e-mail kept as is", "Jan", " Jan.K@Mail.PL ", "a@b", "Jan", "jan", " Jan.K@Mail.PL "},
        {"given text without at sign", "Jan", "nope", "a@b", "Jan", "jan", "jan-a@b"},
        {"empty local part", "Jan", std::nullopt, "@box", "Jan", "jan", "jan-" + fallback},
        {"empty domain", "Jan", std::nullopt, "alerts@", "Jan", "jan", "jan-" + fallback},
        {"no at sign", "Jan", std::nullopt, "alerts", "Jan", "jan", "jan-" + fallback},
        {"long nickname", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", std::nullopt, "a@b", "ABCDEFGHIJKLMNOPQRSTUVWXY",
         "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxy-a@b"},
        {"slug vs userId", "-a_b c-", std::nullopt, "a@b", "-a_b c-", "-a_b_c-", "a_b_c-a@b"},
        {"runs beside kept underscores", "a!_!b", std::nullopt, "a@b", "a!_!b", "a___b", "a_b-a@b"},
        {"run of non-ASCII characters", "Zażółć_1", std::nullopt, "a@b", "Zażółć_1", "za__1", "za_1-a@b"},
    };
    for (const auto& c : cases) {
        // The nickname goes through domain::short_nickname first, as send_tip's alerts do, so the
        // length cut seen here is that of the whole path.
        auto user = clients::derive_tip_user(domain::short_nickname(c.nickname), c.email, c.fallback_email);
        EXPECT_EQ(user.username, c.username) << c.label;
        EXPECT_EQ(user.user_id, c.user_id) << c.label;
        EXPECT_EQ(user.email, c.expected_email) << c.label;
    }
}

TEST(TipPieces, UrlAndRetryDelay) {
    // The channel is trimmed of blanks and tab, and '/', ' ' and '%' are percent-encoded.
    EXPECT_EQ(clients::tips_url("https://h", " ab/c d%\t"), "https://h/kappa/v2/tips/ab%2Fc%20d%25");
    struct Case {
        const char* label;
        std::optional<std::string_view> header;
        std::uint32_t attempt;
        double expected;
    };
    // A numeric Retry-After is clamped to [0.5, 60] seconds, so 0.1 gives 0.5, -5 gives 0.5 and
    // inf gives 60. A date, NaN, a leading blank or a missing header falls back to a back-off of
    // 2^(attempt-1), capped at 8: attempt 1 gives 1, attempt 4 gives 8, attempt 9 gives 8.
    const Case cases[] = {
        {"0.1 raised", "0.1", 1, 0.5},  {"120 cut", "120", 1, 60.0},   {"2", "2", 3, 2.0},
        {"http date", "Wed, 21 Oct 2015 07:28:00 GMT", 2, 2.0},        {"NaN", "NaN", 3, 4.0},
        {"inf", "inf", 1, 60.0},        {"negative", "-5", 1, 0.5},    {"leading blank", " 2", 1, 1.0},
        {"missing 1", std::nullopt, 1, 1.0}, {"missing 4", std::nullopt, 4, 8.0},
        {"missing 9", std::nullopt, 9, 8.0}, {"non-ascii", "2\xC2\xA0", 2, 2.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(clients::retry_delay(c.header, c.attempt).count(), c.expected) << c.label;
    }
}

// One successful attempt: exactly one POST with the encoded channel path, the trimmed bearer token
// and the full JSON body, and no retry delay.
TEST_F(LocalStreamElements, DeliversTheExactRequest) {
    LocalServer server(script({status(200, kSuccess)}), &pki.leaf, {pki.intermediate});
    server.start();
    auto result = send(client(server));
    ASSERT_TRUE(result) << result.error().display_text();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    EXPECT_EQ(r.rfind("POST /kappa/v2/tips/chan%201%2F2 HTTP/1.1\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Host: api.streamelements.com\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Authorization: Bearer tok-123\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Accept: application/json\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("User-Agent: Quorvane/1.0.0\r\n"), std::string::npos) << r;
    // Finds the end of the first Content-Type value and then checks that no second Content-Type
    // header follows it.
    auto first = r.find("application/json\r\n", r.find("Content-Type"));
    EXPECT_EQ(r.find("Content-Type", first), std::string::npos) << "one Content-Type: " << r;
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4),
              R"({"amount":12.34,"currency":"PLN","imported":true,"message":"Dzięki","provider":"Tipply",)"
              R"("user":{"email":"ukasz_m_99-alerts@box","userId":"ukasz_m-99","username":"Łukasz_M-99!!"}})");
    EXPECT_TRUE(delays->empty());
}

// A token containing a line break is not sent at all: the request goes out without an
// Authorization header and without the injected line, and the 401 then fails at once.
TEST_F(LocalStreamElements, TokenWithControlCharacterSendsNoAuthorization) {
    LocalServer server(script({status(401)}), &pki.leaf, {pki.intermediate});
    server.start();
    auto result = send(client(server, 3, "tok\nX-Evil: 1"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display_text(), "StreamElements odrzuciło żądanie (HTTP 401)");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].find("Authorization"), std::string::npos);
    EXPECT_EQ(server.requests()[0].find("X-Evil"), std::string::npos);
}

// `retries` is the total number of attempts (3 gives 3 requests and 0 still gives 1), with a delay
// before each attempt but the first. Back-off runs 1, 2, 4, 8, 8. The Retry-After header name
// matches regardless of case. 401, a redirect and an unexpected 2xx body fail without retry.
TEST_F(LocalStreamElements, RetrySequences) {
    struct Case {
        const char* label;
        std::uint32_t retries;
        std::vector<std::string> replies;
        std::size_t requests;
        std::vector<double> delays;
        std::optional<std::string> error;  // none = success
    };
    const std::string date = "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT";
    const Case cases[] = {
        {"503 three times", 3, {status(503)}, 3, {1, 2}, "Tymczasowy błąd serwera: Status HTTP 503 Service Unavailable"},
        {"0 retries is one attempt", 0, {status(503)}, 1, {}, "Tymczasowy błąd serwera: Status HTTP 503 Service Unavailable"},
        {"back-off caps at 8", 6, {status(502)}, 6, {1, 2, 4, 8, 8}, "Tymczasowy błąd serwera: Status HTTP 502 Bad Gateway"},
        {"429 retry-after raised", 3, {status(429, "", {"Retry-After: 0.1"}), status(200, kSuccess)}, 2, {0.5}, std::nullopt},
        {"retry-after cut, then taken", 5,
         {status(503, "", {"retry-after: 120"}), status(503, "", {"Retry-After: 2"}), status(200, kSuccess)}, 3, {60, 2},
         std::nullopt},
        {"date and NaN use back-off", 3, {status(500, "", {date}), status(599, "", {"Retry-After: NaN"}), status(599)}, 3,
         {1, 2}, "Tymczasowy błąd serwera: Status HTTP 599 <unknown status code>"},
        {"401 at once", 3, {status(401)}, 1, {}, "StreamElements odrzuciło żądanie (HTTP 401)"},
        {"redirect is rejected", 3, {status(302, "", {"Location: https://127.0.0.1:1/"})}, 1, {},
         "StreamElements odrzuciło żądanie (HTTP 302)"},
        {"status ok is invalid", 3, {status(200, R"({"status":"ok"})")}, 1, {},
         "StreamElements zwróciło niepoprawną odpowiedź: Odpowiedź nie zawiera status=success"},
        {"array is invalid", 3, {status(201, R"([{"status":"success"}])")}, 1, {},
         "StreamElements zwróciło niepoprawną odpowiedź: Odpowiedź nie zawiera status=success"},
    };
    for (const auto& c : cases) {
        // The fixture's delay vector outlives each case, so it is emptied before the next one.
        delays->clear();
        LocalServer server(script(c.replies), &pki.leaf, {pki.intermediate});
        server.start();
        auto result = send(client(server, c.retries));
        EXPECT_EQ(server.requests().size(), c.requests) << c.label;
        EXPECT_EQ(*delays, c.delays) << c.label;
        if (c.error) {
            ASSERT_FALSE(result) << c.label;
            EXPECT_EQ(result.error().display_text(), *c.error) << c.label;
        } else {
            EXPECT_TRUE(result) << c.label << ": " << result.error().display_text();
        }
    }
}

// A 200 whose body is not JSON is an InvalidResponse on the first attempt; it is not treated as
// temporary.
TEST_F(LocalStreamElements, NonJsonSuccessBodyIsNotRetried) {
    LocalServer server(script({status(200, "<html>ok</html>")}), &pki.leaf, {pki.intermediate});
    server.start();
    auto result = send(client(server));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StreamElementsError::Kind::InvalidResponse);
    EXPECT_EQ(result.error().display_text().rfind("StreamElements zwróciło niepoprawną odpowiedź: Błąd JSON: ", 0), 0u)
        << result.error().display_text();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LocalStreamElements, NetworkFailuresAreRetriedAndLogged) {
    // A port from free_port has no listener, so every connect fails and all three attempts are
    // network errors.
    net::Endpoint endpoint{"https://api.streamelements.com", "api.streamelements.com",
                           "127.0.0.1:" + std::to_string(qvtest::free_port())};
    auto c = clients::new_streamelements_client("c", "t", "a@b", 5s, 3, endpoint, trust());
    c.sleeper = [d = delays](std::chrono::duration<double> delay) { return record_delay(d, delay); };
    qvtest::LogCapture log;
    auto result = run_awaitable(clients::send_tip(c, make_alert("Jan", 100, "m"), std::nullopt));
    auto messages = log.messages();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StreamElementsError::Kind::Network);
    EXPECT_EQ(result.error().display_text(), "Błąd sieciowy HTTP: nie udało się połączyć z serwerem");
    EXPECT_EQ(*delays, (std::vector<double>{1, 2}));
    // One DEBUG line for the derived user, then one WARN per retry; the third and last attempt
    // logs no WARN because no retry follows.
    const std::vector<std::string> expected{
        "DEBUG [StreamElements] Alert 01234567 -> e-mail: jan-a@b, użytkownik: Jan",
        "WARN [StreamElements] Próba 1/3 błąd sieciowy; ponowienie za 1.0 s.",
        "WARN [StreamElements] Próba 2/3 błąd sieciowy; ponowienie za 2.0 s.",
    };
    EXPECT_EQ(messages, expected);
}

TEST_F(LocalStreamElements, TemporaryWarnLineAndARealRetryAfterWait) {
    LocalServer server(script({status(503, "", {"Retry-After: 0.5"}), status(200, kSuccess)}), &pki.leaf,
                       {pki.intermediate});
    server.start();
    auto c = client(server);
    // With the sleeper cleared, the client waits on a real timer, so the elapsed time shows the
    // 0.5 s Retry-After was honoured.
    c.sleeper = nullptr;  // the real steady-timer sleep
    // Capturing from warn level on leaves out the DEBUG user line, so only the retry warning is
    // compared.
    qvtest::LogCapture log(log::Level::warn);
    auto started = std::chrono::steady_clock::now();
    auto result = send(c);
    auto waited = std::chrono::steady_clock::now() - started;
    auto messages = log.messages();
    ASSERT_TRUE(result) << result.error().display_text();
    EXPECT_GE(waited, 500ms);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "WARN [StreamElements] Próba 1/3 nie powiodła się (Status HTTP 503 Service Unavailable); "
                            "ponowienie za 0.5 s."}));
}

// ---- kept-alive connections ----

// Tips one after another on one io_context, each over its own copy of the
// client, with `pause` before each but the first.
boost::asio::awaitable<std::vector<clients::SendTipResult>> tips_in_turn(
    std::vector<clients::StreamElementsClient> copies, std::chrono::milliseconds pause = 0ms) {
    // The tips run one after another on one executor, so a connection that a previous copy kept
    // open is free for the next tip.
    std::vector<clients::SendTipResult> results;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (i > 0 && pause > 0ms) {
            // The pause gives a server with a short idle timeout time to close the kept connection
            // before the next tip.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        results.push_back(co_await clients::send_tip(copies[i], make_alert("Jan", 100, "m"), std::nullopt));
    }
    co_return results;
}

// A success reply built with http_reply's last flag set, for servers that keep connections open.
const std::string kKeptSuccess = http_reply(200, "OK", kSuccess, {}, true);

// Three copies of one client send three tips over one TLS connection, so the copies share the kept
// connection.
TEST_F(LocalStreamElements, KeptAliveConnectionCarriesTheTipsOfEveryCopy) {
    LocalServer server(script({kKeptSuccess}), &pki.leaf, {pki.intermediate});
    server.keep_alive();
    server.start();
    auto c = client(server);
    auto results = qvtest::tls::run_until_done(tips_in_turn({c, c, c}));
    for (auto& r : results) EXPECT_TRUE(r) << r.error().display_text();
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(delays->empty());
}

// A kept connection that the server ends is never a second POST outside the
// counted attempts: closed while idle it is not used, and closed after the
// server read the tip it is that attempt's failure.
TEST_F(LocalStreamElements, ServerEndingAKeptConnection) {
    struct Case {
        const char* label;
        std::chrono::milliseconds server_idle_close;
        std::chrono::milliseconds pause;
        std::uint32_t retries;
        int dropped_request;  // 0-based request the server reads and answers by closing; -1 none
        std::optional<std::string> second_error;  // none = the second tip is delivered
        std::size_t requests;
        int connections;
        std::vector<double> delays;
    };
    // Case 1: the server closes after 100 ms idle and the pause is 400 ms, so the second tip opens
    // a new connection without using a retry delay. Case 2: with a single attempt, the dropped
    // second request is the failure. Case 3: the second attempt, after a 1 s back-off, succeeds
    // over a new connection, giving 3 requests over 2 connections.
    const Case cases[] = {
        {"closed while idle: the next tip goes over a new connection, once", 100ms, 400ms, 3, -1, std::nullopt, 2, 2,
         {}},
        {"closed after reading the tip: that attempt failed", 10s, 0ms, 1, 1,
         "Błąd sieciowy HTTP: błąd odczytu odpowiedzi", 2, 1, {}},
        {"closed after reading the tip: the next attempt is the retry", 10s, 0ms, 2, 1, std::nullopt, 3, 2, {1}},
    };
    for (const auto& c : cases) {
        delays->clear();
        auto count = std::make_shared<std::atomic<int>>(0);
        LocalServer server(
            [count, dropped = c.dropped_request](const std::string&) {
                // The request whose 0-based number equals `dropped` is read and answered only by
                // closing; -1 never matches.
                if (count->fetch_add(1) == dropped) return Reply{"", 0ms, true};
                return Reply{kKeptSuccess};
            },
            &pki.leaf, {pki.intermediate});
        server.keep_alive(c.server_idle_close);
        server.start();
        auto tips = client(server, c.retries);
        auto results = qvtest::tls::run_until_done(tips_in_turn({tips, tips}, c.pause));
        EXPECT_TRUE(results[0]) << c.label << ": " << results[0].error().display_text();
        if (c.second_error) {
            ASSERT_FALSE(results[1]) << c.label;
            EXPECT_EQ(results[1].error().display_text(), *c.second_error) << c.label;
        } else {
            EXPECT_TRUE(results[1]) << c.label << ": " << results[1].error().display_text();
        }
        EXPECT_EQ(server.requests().size(), c.requests) << c.label;
        EXPECT_EQ(server.connections(), c.connections) << c.label;
        EXPECT_EQ(*delays, c.delays) << c.label;
    }
}

TEST_F(LocalStreamElements, ForgedCertificateEndsTheProcessWithStatus7) {
    // The production pin table with the test CA as anchor: the chain is valid but
    // matches no StreamElements pin.
    net::TrustPolicy production = net::builtin_trust_policy();
    // Keeps the built-in pin table but anchors it at the test CA, so the chain itself verifies and
    // only the pin check can reject it.
    production.anchors_pem = pki.ca.pem();
    LocalServer server(script({status(200, kSuccess)}), &pki.leaf, {pki.intermediate});
    net::Endpoint endpoint{"https://api.streamelements.com", "api.streamelements.com", server.address()};
    auto child = qvtest::tls::run_in_child(
        [&] {
            auto c = clients::new_streamelements_client("c", "t", "a@b", 10s, 3, endpoint, production);
            c.sleeper = [d = delays](std::chrono::duration<double> delay) { return record_delay(d, delay); };
            run_awaitable(clients::send_tip(c, make_alert("Jan", 100, "m"), std::nullopt));
            _exit(3);  // not reached: the tip must not be "delivered" or reported
        },
        [&] { server.start(); });
    // The child ends with status 7 and the fixed stderr line, and the server records no request,
    // so nothing is sent over the rejected connection.
    EXPECT_EQ(child.exit_code, 7);
    EXPECT_EQ(child.err,
              "Wykryto niezaufany certyfikat TLS \xE2\x80\x94 mo\xC5\xBCliwe przechwytywanie ruchu. Zamykam program.\n");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
