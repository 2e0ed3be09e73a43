/*
 * Tests the Tipply donor e-mail lookup against a local TLS server, with a SQLite message store in
 * a temporary directory. lookup_donor_email takes an optional client, an alert and the store; it
 * returns the donor address or nothing and writes a found address into the alert's stored row. The
 * cases cover the conditions under which no request is made, the exact GET request, how an answer
 * entry is chosen, the caches and the session-expired flag shared by client copies, connection
 * reuse, and exit on an untrusted certificate.
 */
#include "clients/tipply_email.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net/local_tls_server.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/hidden.h"
#include "util/hidden_texts.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using qvtest::tls::http_reply;
using qvtest::tls::LocalServer;
using qvtest::tls::Reply;
using qvtest::tls::run_awaitable;

// The amount, receiver and source are fixed; the id can be varied so that cases do not share a
// stored row.
domain::Alert make_alert(std::string nickname, std::string id = "11111111-2222-3333-4444-555555555555") {
    domain::Alert alert;
    alert.id = std::move(id);
    alert.receiver_id = "r";
    alert.nickname = nickname;
    alert.short_nickname = domain::short_nickname(nickname);
    alert.amount = 500;
    alert.source = "tipply";
    return alert;
}

// Answers the n-th request with the n-th reply (the last one repeats).
LocalServer::Handler script(std::vector<std::string> replies) {
    // Copies of the handler share one atomic counter; `replies` must not be empty, since the index
    // is clamped to replies.size() - 1.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [replies = std::move(replies), next](const std::string&) {
        std::size_t i = std::min(next->fetch_add(1), replies.size() - 1);
        return Reply{replies[i]};
    };
}

std::string json_ok(const std::string& body) { return http_reply(200, "OK", body, {"Content-Type: application/json"}); }

class LocalLookup : public ::testing::Test {
protected:
    qvtest::tls::TestPki pki;
    qvtest::TempDir dir;
    // Declared after `dir`, so the directory exists when open_store runs during member
    // initialisation.
    storage::MessageStore messages = open_store();

    storage::MessageStore open_store() {
        auto store = storage::open_message_store(dir / "delivery.sqlite3");
        // A store that cannot be opened fails the fixture at construction instead of letting tests
        // run without one.
        if (!store) throw std::runtime_error("message store");
        return *store;
    }

    clients::TipplyEmailClient client(const LocalServer& server, bool enabled = true, std::string cf = " cf-1 ",
                                      std::string auth = "\tauth-2 ") {
        // No address override: the client resolves "localhost" itself, and the test PKI's
        // certificate is checked against that name.
        net::Endpoint endpoint{server.https_base("localhost") + "/api/tips", "localhost", std::nullopt};
        // Pins the test intermediate for "localhost" under the test CA, so only this fixture's
        // chain is accepted.
        auto trust = net::local_trust_policy(pki.ca.pem(), {{"localhost", false, {pki.intermediate.pin()}}});
        return clients::new_tipply_email_client(enabled, std::move(cf), std::move(auth), endpoint, trust);
    }

    std::optional<std::string> lookup(const std::optional<clients::TipplyEmailClient>& c, const domain::Alert& alert) {
        return run_awaitable(clients::lookup_donor_email(c, alert, messages));
    }

    std::string stored_email(const domain::Alert& alert) {
        auto record = messages.get_message(alert.id);
        // "<no row>" covers both a failed read and a missing row, so a test can tell them apart
        // from a stored address.
        if (!record || !*record) return "<no row>";
        return (*record)->email;
    }
};

TEST_F(LocalLookup, PreconditionsMakeNoRequest) {
    LocalServer server(script({json_ok(R"([{"nickname":"","email":"x@y"}])")}), &pki.leaf, {pki.intermediate});
    server.start();
    auto expired = client(server);
    // The flag lives in the shared state, so setting it on this copy blocks lookups on every copy
    // made from it.
    expired.shared->session_expired = true;
    struct Case {
        const char* label;
        std::optional<clients::TipplyEmailClient> client;
        std::string nickname;
    };
    // Each case must return nothing before connecting: no client, an expired session, a disabled
    // client, a cf_clearance made only of whitespace (a non-ASCII one included), an empty auth
    // token, a blank nickname, or "Anonymous" in any case with padding.
    const Case cases[] = {
        {"no client", std::nullopt, "Jan"},
        {"session expired", expired, "Jan"},
        {"disabled", client(server, false), "Jan"},
        {"blank cf_clearance", client(server, true, " \t\u3000"), "Jan"},
        {"empty auth_token", client(server, true, "cf", ""), "Jan"},
        {"blank nickname", client(server), " \t "},
        {"Anonymous", client(server), "Anonymous"},
        {"ANONYMOUS padded", client(server), "  ANONYMOUS "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookup(c.client, make_alert(c.nickname)), std::nullopt) << c.label;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(LocalLookup, LookUpsOfEveryCopyShareOneKeptConnection) {
    LocalServer server(
        [](const std::string&) {
            return Reply{http_reply(200, "OK", R"([{"nickname":"","email":"x@y"}])", {}, true)};
        },
        &pki.leaf, {pki.intermediate});
    server.keep_alive();
    server.start();
    const clients::TipplyEmailClient shared = client(server);
    auto look_up_three = [](clients::TipplyEmailClient c, storage::MessageStore store)
        -> boost::asio::awaitable<int> {
        int found = 0;
        for (const char* nickname : {"Ala", "Ola", "Ela"}) {
            // A new copy for each lookup; the single connection the server counts shows the copies
            // share the kept connection.
            const clients::TipplyEmailClient copy = c;
            found += (co_await clients::lookup_donor_email(copy, make_alert(nickname), store)).has_value();
        }
        co_return found;
    };
    EXPECT_EQ(qvtest::tls::run_until_done(look_up_three(shared, messages)), 3);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(LocalLookup, RequestShapeAndStoredAddress) {
    // The answer's nickname differs in case and the e-mail is padded: the match ignores case, and
    // the address is trimmed before it is returned and stored.
    LocalServer server(script({json_ok(R"([{"nickname":"jan kowalski","email":"  jan@example.pl "}])")}), &pki.leaf,
                       {pki.intermediate});
    server.start();
    auto alert = make_alert("  Jan Kowalski ");
    ASSERT_TRUE(messages.insert_message(alert, std::nullopt));
    qvtest::LogCapture log;
    EXPECT_EQ(lookup(client(server), alert), "jan@example.pl");
    auto lines = log.messages();
    EXPECT_EQ(stored_email(alert), "jan@example.pl");
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO [TipplyEmail] Znaleziono e-mail dla Jan Kowalski."}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    // The search value is the trimmed nickname with its space percent-encoded; limit=1 and
    // offset=0 ask for one entry.
    EXPECT_EQ(r.rfind("GET /api/tips?limit=1&offset=0&filter=undefined&search=Jan%20Kowalski HTTP/1.1\r\n", 0), 0u)
        << r;
    // Both cookie values are trimmed of their blanks and tab before being joined.
    EXPECT_NE(r.find("Cookie: cf_clearance=cf-1; auth_token=auth-2\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                     "Chrome/155.0.0.0 Safari/537.36\r\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("Accept: application/json, text/plain, */*\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Referer: " + util::reveal_pieces(util::kEmailRefererPieces) + "\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Origin: " + util::reveal_pieces(util::kLoginPagePieces) + "\r\n"), std::string::npos) << r;
}

TEST_F(LocalLookup, PolishNicknameIsPercentEncoded) {
    LocalServer server(script({json_ok("[]")}), &pki.leaf, {pki.intermediate});
    server.start();
    // UTF-8 bytes of Polish letters are percent-encoded, while '~', '.', '-' and '_' stay as they
    // are.
    EXPECT_EQ(lookup(client(server), make_alert("Łukasz~ż.-_")), std::nullopt);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("&search=%C5%81ukasz~%C5%BC.-_ HTTP/1.1"), std::string::npos)
        << server.requests()[0];
}

TEST_F(LocalLookup, AnswerSelection) {
    struct Case {
        const char* label;
        std::string body;
        std::optional<std::string> expected;
    };
    // The first entry whose "email" is a string containing '@' and whose nickname is empty, null
    // or equal to the donor's (trimmed, ignoring case) is chosen. A body that is not a JSON array,
    // or not JSON at all, yields nothing.
    const Case cases[] = {
        {"empty nickname first wins", R"([{"nickname":"","email":"first@x"},{"nickname":"Donor","email":"d@x"}])",
         "first@x"},
        {"non-string email passed over", R"([{"nickname":"donor","email":5},{"nickname":" DONOR ","email":"d@x"}])",
         "d@x"},
        {"no at sign passed over", R"([{"email":"nope"},{"nickname":null,"email":"n@x"}])", "n@x"},
        {"other donor", R"([{"nickname":"someone","email":"s@x"}])", std::nullopt},
        {"not an array", R"({"nickname":"","email":"o@x"})", std::nullopt},
        {"not json", "<html>", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        LocalServer server(script({json_ok(c.body)}), &pki.leaf, {pki.intermediate});
        server.start();
        // A fresh client per case: each has empty caches.
        auto alert = make_alert("Donor", "id-" + std::to_string(n++));
        EXPECT_EQ(lookup(client(server), alert), c.expected) << c.label;
    }
}

// A found address is cached and reused by copies, even for a padded nickname. A "not found" is
// cached too, so Missing is asked once. An HTTP error is not cached, so Broken is asked twice.
TEST_F(LocalLookup, CachesDecideWhetherToAskAgain) {
    LocalServer server(
        [](const std::string& request) {
            if (request.find("search=Found") != std::string::npos) {
                return Reply{json_ok(R"([{"nickname":"found","email":"f@x"}])")};
            }
            if (request.find("search=Missing") != std::string::npos) return Reply{json_ok("[]")};
            return Reply{http_reply(500, "Internal Server Error", "")};
        },
        &pki.leaf, {pki.intermediate});
    server.start();
    auto c = client(server);
    auto copy = c;  // copies share the caches
    auto first = make_alert("Found", "id-1");
    auto second = make_alert(" Found ", "id-2");
    ASSERT_TRUE(messages.insert_message(second, std::nullopt));

    EXPECT_EQ(lookup(c, first), "f@x");
    EXPECT_EQ(lookup(copy, second), "f@x") << "from the cache";
    // A cache hit still updates the stored row of the new alert.
    EXPECT_EQ(stored_email(second), "f@x") << "a cached address is written into the row again";
    EXPECT_EQ(lookup(c, make_alert("Missing")), std::nullopt);
    EXPECT_EQ(lookup(copy, make_alert("Missing")), std::nullopt);
    EXPECT_EQ(lookup(c, make_alert("Broken")), std::nullopt);
    qvtest::LogCapture log;
    EXPECT_EQ(lookup(c, make_alert("Broken")), std::nullopt);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"DEBUG [TipplyEmail] HTTP 500 Internal Server Error dla Broken"}));

    std::vector<std::string> searches;
    // Cuts each request line from after "search=" to the first space after the method, which is
    // the end of the request target.
    for (const auto& r : server.requests()) searches.push_back(r.substr(r.find("search=") + 7, r.find(' ', 4) - r.find("search=") - 7));
    EXPECT_EQ(searches, (std::vector<std::string>{"Found", "Missing", "Broken", "Broken"}));
}

// A 401 sets the shared session_expired flag and logs one WARN. From then on every lookup returns
// nothing without a request, cached answers included, so the server sees only two requests.
TEST_F(LocalLookup, RejectedSessionWarnsOnceAndStopsLookups) {
    LocalServer server(
        [](const std::string& request) {
            if (request.find("search=Known") != std::string::npos) {
                return Reply{json_ok(R"([{"nickname":"","email":"k@x"}])")};
            }
            if (request.find("search=First") != std::string::npos) return Reply{http_reply(401, "Unauthorized", "")};
            return Reply{http_reply(403, "Forbidden", "")};
        },
        &pki.leaf, {pki.intermediate});
    server.start();
    auto c = client(server);
    EXPECT_EQ(lookup(c, make_alert("Known")), "k@x");
    qvtest::LogCapture log(log::Level::warn);
    EXPECT_EQ(lookup(c, make_alert("First")), std::nullopt);
    EXPECT_TRUE(c.shared->session_expired);
    // A 403 of a request already in flight from another relay logs nothing more.
    clients::warn_session_expired_once(c.shared->session_expired, 403);
    EXPECT_EQ(lookup(c, make_alert("Known")), std::nullopt) << "not even from the cache";
    EXPECT_EQ(lookup(c, make_alert("Other")), std::nullopt);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "WARN [Tipply] Sesja Tipply wygasła lub została zrotowana (HTTP 401) - przechodzę w tryb widgetu: "
                  "donate'y są przekazywane z zastępczym e-mailem. Aby przywrócić prawdziwe e-maile, zaloguj się "
                  "ponownie i zaktualizuj tokeny (--login)."}));
    EXPECT_EQ(server.requests().size(), 2u);
}

// A cookie containing CR LF makes the request fail before any connection is opened. The one DEBUG
// line names the nickname, and the check on "cf" shows the cookie value is left out of the log.
TEST_F(LocalLookup, CookieWithControlCharacterIsNeverSent) {
    LocalServer server(script({json_ok(R"([{"nickname":"","email":"x@y"}])")}), &pki.leaf, {pki.intermediate});
    server.start();
    qvtest::LogCapture log;
    EXPECT_EQ(lookup(client(server, true, "cf\r\nX-Evil: 1", "auth"), make_alert("Jan")), std::nullopt);
    auto lines = log.messages();
    EXPECT_EQ(server.connections(), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("DEBUG [TipplyEmail] Błąd zapytania dla Jan: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("cf"), std::string::npos) << "cookie value logged: " << lines[0];
}

TEST_F(LocalLookup, UntrustedCertificateEndsTheProcessWithStatus7) {
    // A second, separate test PKI whose CA the client's trust policy does not contain.
    const qvtest::tls::TestPki other;  // a chain the client does not trust
    LocalServer server(script({json_ok("[]")}), &other.leaf, {other.intermediate});
    auto child = qvtest::tls::run_in_child(
        [&] {
            auto c = client(server);
            run_awaitable(clients::lookup_donor_email(c, make_alert("Jan"), messages));
            _exit(3);
        },
        [&] { server.start(); });
    // An unknown chain ends the child with status 7 and the fixed stderr line, so _exit(3) is
    // never reached.
    EXPECT_EQ(child.exit_code, 7);
    EXPECT_EQ(child.err,
              "Wykryto niezaufany certyfikat TLS \xE2\x80\x94 mo\xC5\xBCliwe przechwytywanie ruchu. Zamykam program.\n");
}

}  // namespace
