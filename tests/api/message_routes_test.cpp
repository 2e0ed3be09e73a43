// The message and delivery routes through the real server: status, pages of
// messages, the newest message with long polling, test tips and re-sending
// against a local HTTPS StreamElements.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/api_server_harness.h"
#include "api/routes.h"
#include "clients/streamelements.h"
#include "net/local_tls_server.h"
#include "util/number.h"
#include "util/text.h"
#include "util/uuid.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using apitest::ApiServer;
using apitest::exchange;
using apitest::HttpReply;

// Key for the keyed servers; tests send it either in the X-API-Key header (kWithKey) or as the key
// query parameter.
const std::string kKey = "s3cret";
const apitest::HeaderList kWithKey = {{"X-API-Key", kKey}};

// Port 0 lets the system pick a free port, which server.port() then reports. An empty key runs the
// API without authentication, which the status route reports as "auth":false.
config::ApiSettings settings_with_key(std::string key) {
    config::ApiSettings settings;
    settings.port = 0;
    settings.api_key = std::move(key);
    return settings;
}

// A local StreamElements tips endpoint over TLS that answers every tip with
// the status the test sets.
class FakeTips {
public:
    // status_ and pki_ are declared before server_, so they are initialised first and can be used
    // here. The handler holds its own shared copy of the status, so set_status affects later
    // requests without restarting the server.
    FakeTips() : server_(handler(status_), &pki_.leaf, {pki_.intermediate}) { server_.start(); }

    // Takes effect for every following tip request; the atomic lets the test thread change it
    // while the server thread reads it.
    void set_status(int status) { status_->store(status); }

    // The client uses the public StreamElements host name but connects to this local server's
    // address. It trusts the test CA and pins the intermediate certificate, so the TLS checks run
    // against the test PKI. The user tag is what multi-user servers match a request's user_tag
    // against; single-sender tests pass nullopt.
    services::SenderEntry sender(std::optional<std::string> user_tag, std::string channel) const {
        net::Endpoint endpoint{"https://api.streamelements.com", "api.streamelements.com", server_.address()};
        auto trust =
            net::local_trust_policy(pki_.ca.pem(), {{"api.streamelements.com", false, {pki_.intermediate.pin()}}});
        return services::SenderEntry{std::move(user_tag),
                                     clients::new_streamelements_client(std::move(channel), "jwt-token",
                                                                        "fallback@example.com", 10s, 1, endpoint, trust)};
    }

    // Raw HTTP requests the server received; tests check the request line and look for JSON
    // fragments in them, using back() for the latest one.
    std::vector<std::string> requests() const { return server_.requests(); }

private:
    // Static, so the lambda captures only the shared status and not this. The status is read on
    // each request: 200 gets a success body, and any other code gets an error body with "Bad
    // Request" as the reason phrase.
    static qvtest::tls::LocalServer::Handler handler(std::shared_ptr<std::atomic<int>> status) {
        return [status](const std::string&) {
            int code = status->load();
            std::string body = code == 200 ? R"({"status":"success","_id":"x"})" : R"({"error":"nope"})";
            return qvtest::tls::Reply{qvtest::tls::http_reply(code, code == 200 ? "OK" : "Bad Request", body)};
        };
    }

    // Starts at 200, so a fresh FakeTips accepts tips until set_status changes it.
    std::shared_ptr<std::atomic<int>> status_ = std::make_shared<std::atomic<int>>(200);
    qvtest::tls::TestPki pki_{{"api.streamelements.com"}};
    qvtest::tls::LocalServer server_;
};

// ordered_json keeps keys in the order the server wrote them, which the record key-order check
// below relies on.
nlohmann::ordered_json parse(const std::string& body) { return nlohmann::ordered_json::parse(body); }

// ---------------------------------------------------------------- status and pages

TEST(StatusRoute, ReportsTheServerInSortedKeys) {
    ApiServer server(settings_with_key(""));
    ASSERT_TRUE(server.start());
    // Two stored messages give "messages":2 in the status body.
    server.store_message("Ala", 500);
    server.store_message("Ola", 700);

    HttpReply reply = server.get("/api/get/status");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // Uptime changes between runs, so it is read from the reply first. The exact comparison then
    // inserts it, which also checks that the keys come out in sorted order.
    auto uptime = parse(reply.body).at("uptime_seconds").get<std::uint64_t>();
    EXPECT_LT(uptime, 60u);
    EXPECT_EQ(reply.body, R"({"api":"on","auth":false,"host":"127.0.0.1","messages":2,"port":)" +
                              std::to_string(server.port()) + R"(,"uptime_seconds":)" + std::to_string(uptime) +
                              R"(,"version":"1.0.0"})");
}

TEST(StatusRoute, KeyedServerNeedsTheKey) {
    ApiServer server(settings_with_key(kKey));
    ASSERT_TRUE(server.start());
    // Without the header the keyed server answers 401; with it, it answers 200 and reports auth as
    // true.
    EXPECT_EQ(server.get("/api/get/status").status, 401);
    HttpReply reply = server.get("/api/get/status", kWithKey);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(parse(reply.body).at("auth"), true);
}

TEST(MessagesRoute, PagesNewestFirstWithBoundedLimits) {
    ApiServer server(settings_with_key(""));
    ASSERT_TRUE(server.start());
    std::vector<std::string> ids;
    // Amounts are 100, 200, ... 500 grosze, and ids[4] is the newest because it was stored last.
    for (int i = 0; i < 5; ++i) ids.push_back(server.store_message("Darczyńca " + std::to_string(i), 100 * (i + 1)));

    struct Case {
        const char* label;
        const char* query;
        std::vector<int> expected;  // indexes into ids
    };
    // Traced cases: limit=0 is raised to one record, and 50000 returns all five. offset=3 with
    // limit=2 skips the three newest and yields ids[1], ids[0]. An offset at or past the count
    // gives an empty page rather than an error, even the largest unsigned 64-bit value. An encoded
    // plus sign parses as 1, and unknown parameters are ignored even when repeated.
    const Case cases[] = {
        {"default", "", {4, 3, 2, 1, 0}},
        {"limit", "?limit=2", {4, 3}},
        {"limit 0 gives one", "?limit=0", {4}},
        {"huge limit", "?limit=50000", {4, 3, 2, 1, 0}},
        {"offset", "?limit=2&offset=3", {1, 0}},
        {"offset beyond the end", "?offset=5", {}},
        {"offset above the signed limit", "?offset=18446744073709551615", {}},
        {"plus sign and unknown parameter", "?limit=%2B1&foo=bar&foo=baz", {4}},
    };
    for (const auto& c : cases) {
        HttpReply reply = server.get(std::string("/api/get/messages") + c.query);
        ASSERT_EQ(reply.status, 200) << c.label << ": " << reply.body;
        auto page = parse(reply.body);
        ASSERT_TRUE(page.is_array()) << c.label;
        // The size is checked first, so the index loop cannot read past either array.
        ASSERT_EQ(page.size(), c.expected.size()) << c.label;
        for (std::size_t i = 0; i < page.size(); ++i) EXPECT_EQ(page[i].at("id"), ids[c.expected[i]]) << c.label;
    }

    // Records keep the store's member order.
    HttpReply one = server.get("/api/get/messages?limit=1");
    // The newest record is ids[4], stored with 500 grosze.
    auto record = parse(one.body).at(0);
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "nickname", "email", "message", "date_message", "received_at",
                                              "test", "resent", "amount", "goal_title", "goal_id", "user_tag",
                                              "source", "received_se", "error"}));
    // Amounts come back as strings with two decimals, not as JSON numbers: 500 grosze is "5.00".
    EXPECT_EQ(record.at("amount"), "5.00");

    struct Bad {
        const char* query;
        const char* body;
    };
    // Negative, non-numeric, empty, too large and repeated values are all rejected with 400. The
    // body is a fixed text naming the cause, not a JSON object.
    const Bad bad[] = {
        {"?limit=-1", "Failed to deserialize query string: invalid digit found in string"},
        {"?limit=abc", "Failed to deserialize query string: invalid digit found in string"},
        {"?offset=", "Failed to deserialize query string: cannot parse integer from empty string"},
        {"?limit=99999999999999999999", "Failed to deserialize query string: number too large to fit in target type"},
        {"?limit=1&limit=2", "Failed to deserialize query string: duplicate field `limit`"},
    };
    for (const auto& b : bad) {
        HttpReply reply = server.get(std::string("/api/get/messages") + b.query);
        EXPECT_EQ(reply.status, 400) << b.query;
        EXPECT_EQ(reply.body, b.body) << b.query;
    }
}

// ---------------------------------------------------------------- newest message

TEST(LatestRoute, WithoutWaitingAnswersAtOnce) {
    ApiServer server(settings_with_key(""));
    ASSERT_TRUE(server.start());
    // Each of these counts as not waiting: "No", "FALSE", a space-padded " 0 " and an empty value
    // all read as false. timeout or since without wait do not start a wait either. With an empty
    // store, each answers 404 at once.
    for (const char* query : {"", "?wait=No", "?wait=FALSE", "?wait=%200%20", "?wait=", "?timeout=5&since=x"}) {
        HttpReply reply = server.get(std::string("/api/get/messages/latest") + query);
        EXPECT_EQ(reply.status, 404) << query;
        EXPECT_EQ(reply.body, R"({"error":"no_messages"})") << query;
    }
    std::string id = server.store_message("Ala", 1234);
    // wait=0 also answers at once, here with the newest message; 1234 grosze shows as "12.34".
    HttpReply reply = server.get("/api/get/messages/latest?wait=0");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(parse(reply.body).at("id"), id);
    EXPECT_EQ(parse(reply.body).at("amount"), "12.34");
}

TEST(LatestRoute, WaitingEndsWith204WhenNothingArrives) {
    ApiServer server(settings_with_key(""));
    ASSERT_TRUE(server.start());
    // Each of these values starts a wait, including "off" (unlike "No" and "FALSE" above) and a
    // zero timeout. With an empty store, each ends with 204 and an empty body.
    const char* queries[] = {"?wait=off&timeout=1", "?wait=yes&timeout=1", "?wait=2&timeout=1", "?wait=1&timeout=0"};
    std::vector<std::future<HttpReply>> replies;
    auto started = std::chrono::steady_clock::now();
    for (const char* q : queries) {
        std::string target = std::string("/api/get/messages/latest") + q;
        // The requests run concurrently, so the total time stays near one timeout instead of their
        // sum. target is captured by value because the loop variable changes.
        replies.push_back(std::async(std::launch::async, [&server, target] { return server.get(target); }));
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        HttpReply reply = replies[i].get();
        EXPECT_EQ(reply.status, 204) << queries[i];
        EXPECT_TRUE(reply.body.empty()) << queries[i];
    }
    // Each of them waited for its (one second) timeout instead of answering 404 at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

TEST(LatestRoute, WaitingReturnsTheNextStoredMessage) {
    ApiServer server(settings_with_key(""));
    ASSERT_TRUE(server.start());

    // Empty store, no baseline: the first message that arrives.
    auto first_wait = std::async(std::launch::async, [&] { return server.get("/api/get/messages/latest?wait=1&timeout=20"); });
    // The pause lets the request reach its wait before the message is stored, so the reply comes
    // from the wait and not from an immediate answer.
    std::this_thread::sleep_for(700ms);
    std::string first = server.store_message("Ala", 100);
    HttpReply got_first = first_wait.get();
    ASSERT_EQ(got_first.status, 200);
    EXPECT_EQ(parse(got_first.body).at("id"), first);

    // `since` naming the newest message: waits for a newer one.
    auto since_wait = std::async(std::launch::async, [&] {
        return server.get("/api/get/messages/latest?wait=true&timeout=20&since=" + first);
    });
    // No `since`: the newest message at the start is the baseline.
    auto baseline_wait =
        std::async(std::launch::async, [&] { return server.get("/api/get/messages/latest?wait=1&timeout=20"); });
    // Both waits must have started before the second message is stored. Otherwise the no-since
    // wait would take the second message as its baseline and keep waiting.
    std::this_thread::sleep_for(1200ms);
    std::string second = server.store_message("Ola", 200);
    HttpReply got_since = since_wait.get();
    HttpReply got_baseline = baseline_wait.get();
    ASSERT_EQ(got_since.status, 200);
    EXPECT_EQ(parse(got_since.body).at("id"), second);
    ASSERT_EQ(got_baseline.status, 200);
    EXPECT_EQ(parse(got_baseline.body).at("id"), second);

    // `since` naming an older or unknown id: the newest at once.
    for (const std::string& since : {first, std::string("unknown")}) {
        auto t0 = std::chrono::steady_clock::now();
        HttpReply reply = server.get("/api/get/messages/latest?wait=1&timeout=20&since=" + since);
        ASSERT_EQ(reply.status, 200) << since;
        EXPECT_EQ(parse(reply.body).at("id"), second) << since;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << since;
    }

    // A non-numeric timeout is rejected with 400 rather than ignored.
    HttpReply bad = server.get("/api/get/messages/latest?wait=1&timeout=soon");
    EXPECT_EQ(bad.status, 400);
}

// ---------------------------------------------------------------- test tips

TEST(TestTipRoute, NeedsAConfiguredKey) {
    FakeTips tips;
    {
        // This keyless server lives in its own scope, so it is destroyed before the keyed one is
        // built on the same FakeTips.
        ApiServer server(settings_with_key(""), {tips.sender(std::nullopt, "channel-1")});
        ASSERT_TRUE(server.start());
        // With no key configured, the route refuses with 403 whatever key the request carries in
        // the query or the header.
        HttpReply refused = server.post_json("/api/post/test?key=anything", "{}", {{"X-API-Key", "anything"}});
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body,
                  R"({"error":"api_key_required","hint":"Ustaw api_key w sekcji [api], aby używać POST /post/test."})");
        // An unreadable body is answered first.
        HttpReply unreadable =
            exchange(server.port(), "POST", "/api/post/test", {{"Content-Type", "text/plain"}}, std::string("{}"));
        // The text/plain content type gets 415 before the missing-key check could give 403.
        EXPECT_EQ(unreadable.status, 415);
    }
    ApiServer server(settings_with_key(kKey), {tips.sender(std::nullopt, "channel-1")});
    ASSERT_TRUE(server.start());
    // With a key configured, a request without it gets 401. None of the refusals reached the tip
    // endpoint.
    EXPECT_EQ(server.post_json("/api/post/test", "{}").status, 401);
    EXPECT_TRUE(tips.requests().empty());
}

TEST(TestTipRoute, DefaultsAreSentAndStored) {
    FakeTips tips;
    ApiServer server(settings_with_key(kKey), {tips.sender(std::nullopt, "channel-1")});
    ASSERT_TRUE(server.start());

    // An empty object takes every default.
    HttpReply reply = server.post_json("/api/post/test", "{}", kWithKey);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto record = parse(reply.body);
    EXPECT_EQ(record.at("nickname"), "Test API");
    EXPECT_EQ(record.at("message"), "Testowa wiadomość z API");
    EXPECT_EQ(record.at("amount"), "1.00");
    EXPECT_EQ(record.at("test"), true);
    EXPECT_EQ(record.at("resent"), false);
    EXPECT_EQ(record.at("source"), "api");
    EXPECT_EQ(record.at("user_tag"), "");
    EXPECT_EQ(record.at("received_se"), true);
    EXPECT_TRUE(record.at("error").is_null());
    const std::string id = record.at("id");
    EXPECT_TRUE(util::is_uuid(id));
    EXPECT_EQ(id, util::ascii_lower(id));

    auto requests = tips.requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind at position 0 checks that the request starts with the POST line for the sender's
    // channel.
    EXPECT_EQ(requests[0].rfind("POST /kappa/v2/tips/channel-1 HTTP/1.1\r\n", 0), 0u);
    // The tip carries the amount as a JSON number, 1.0, while the stored row keeps the string
    // "1.00".
    EXPECT_NE(requests[0].find(R"({"amount":1.0,"currency":"PLN","imported":true,"message":"Testowa wiadomość z API")"),
              std::string::npos)
        << requests[0];

    // The test-alert switch does not matter for test tips.
    EXPECT_FALSE(server.state().test_alerts->load());
}

TEST(TestTipRoute, AmountsNicknamesAndTags) {
    FakeTips tips;
    ApiServer server(settings_with_key(kKey), {tips.sender(std::nullopt, "channel-1")});
    ASSERT_TRUE(server.start());
    struct Case {
        const char* label;
        std::string body;
        std::string stored_amount;
        std::string tip_amount;
    };
    // Amounts round to grosze half away from zero: 0.125 becomes 13 grosze, stored as "0.13" and
    // sent as 0.13, and -0.125 becomes -13. Values outside the signed 64-bit range of grosze
    // saturate at INT64_MAX or INT64_MIN. The expected tip text is computed with the same helpers
    // because the double cannot hold every grosz.
    const Case cases[] = {
        {"half up", R"({"amount":0.125})", "0.13", R"("amount":0.13,)"},
        {"half away from zero", R"({"amount":-0.125})", "-0.13", R"("amount":-0.13,)"},
        {"two decimals", R"({"amount":19.99})", "19.99", R"("amount":19.99,)"},
        {"whole number", R"({"amount":5})", "5.00", R"("amount":5.0,)"},
        {"null is absent", R"({"amount":null})", "1.00", R"("amount":1.0,)"},
        // The signed 64-bit limits of grosze: the row keeps every grosz, the tip
        // carries the division as a double.
        {"saturates", R"({"amount":1e300})", "92233720368547758.07",
         "\"amount\":" + util::format_json_f64(util::grosze_to_zloty(INT64_MAX)) + ","},
        {"saturates below", R"({"amount":-1e300})", "-92233720368547758.08",
         "\"amount\":" + util::format_json_f64(util::grosze_to_zloty(INT64_MIN)) + ","},
    };
    for (const auto& c : cases) {
        HttpReply reply = server.post_json("/api/post/test", c.body, kWithKey);
        ASSERT_EQ(reply.status, 200) << c.label << ": " << reply.body;
        EXPECT_EQ(parse(reply.body).at("amount"), c.stored_amount) << c.label;
        // back() is the request this case just caused, since each case sends exactly one tip.
        EXPECT_NE(tips.requests().back().find(c.tip_amount), std::string::npos) << c.label << tips.requests().back();
    }

    // A string amount is a type error, answered with 422 rather than 400.
    HttpReply wrong = server.post_json("/api/post/test", R"({"amount":"5"})", kWithKey);
    EXPECT_EQ(wrong.status, 422);

    // 30 characters: the row keeps the first 25 (characters, not bytes).
    const std::string nickname = "ŻółćŻółćŻółćŻółćŻółćŻółćŻółć";  // 28 characters
    // Two ASCII letters bring it to 30 characters, so cutting to 25 falls inside the multi-byte
    // part. Comparing with truncate_chars shows the cut lands on a character boundary.
    const std::string long_nickname = nickname + "xy";
    HttpReply cut = server.post_json("/api/post/test", R"({"nickname":")" + long_nickname + R"(","message":"","user_tag":"kasia"})",
                                     kWithKey);
    ASSERT_EQ(cut.status, 200) << cut.body;
    auto record = parse(cut.body);
    EXPECT_EQ(record.at("nickname"), util::truncate_chars(long_nickname, 25));
    // An empty message stays empty instead of taking the default text.
    EXPECT_EQ(record.at("message"), "");
    EXPECT_EQ(record.at("user_tag"), "kasia");  // single user: any tag is taken and stored
}

TEST(TestTipRoute, MultiUserTagChoosesTheSender) {
    FakeTips tips;
    ApiServer server(settings_with_key(kKey),
                     {tips.sender(std::string("ala"), "channel-ala"), tips.sender(std::string("ola"), "channel-ola")});
    ASSERT_TRUE(server.start());
    // With several senders, a missing, unknown or null tag cannot choose one. Each gets 400, and
    // no tip is sent.
    for (const char* body : {"{}", R"({"user_tag":"zed"})", R"({"user_tag":null})"}) {
        HttpReply reply = server.post_json("/api/post/test", body, kWithKey);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.body, R"({"error":"user_tag_not_found"})") << body;
    }
    EXPECT_TRUE(tips.requests().empty());

    HttpReply reply = server.post_json("/api/post/test", R"({"user_tag":"ola"})", kWithKey);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parse(reply.body).at("user_tag"), "ola");
    ASSERT_EQ(tips.requests().size(), 1u);
    // The tag "ola" picks the sender whose channel is channel-ola.
    EXPECT_EQ(tips.requests()[0].rfind("POST /kappa/v2/tips/channel-ola ", 0), 0u);
}

TEST(TestTipRoute, FailedDeliveryIsRecordedAndReported) {
    FakeTips tips;
    // Set before the server starts, so the very first tip is refused.
    tips.set_status(400);
    ApiServer server(settings_with_key(kKey), {tips.sender(std::nullopt, "channel-1")});
    ASSERT_TRUE(server.start());
    HttpReply reply = server.post_json("/api/post/test", R"({"nickname":"Jan"})", kWithKey);
    // A refused tip gives 502 with the client's error text under "details", and the row is still
    // stored.
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body,
              R"x({"details":"StreamElements odrzuciło żądanie (HTTP 400)","error":"delivery_failed"})x");
    // Reads the store directly; the page is checked as present and holding one row before front()
    // is used.
    auto page = server.messages().messages_page(1, 0);
    ASSERT_TRUE(page && page->size() == 1);
    EXPECT_EQ(page->front().nickname, "Jan");
    EXPECT_FALSE(page->front().received_se);
    EXPECT_EQ(page->front().error, "delivery_failed");
    EXPECT_TRUE(page->front().test);
}

// ---------------------------------------------------------------- re-sending

TEST(ResendRoute, UnknownMessagesAndMissingSenders) {
    ApiServer server(settings_with_key(""));
    ASSERT_TRUE(server.start());
    // An unknown id gets 404. The known id below gets 503 because this server has no senders.
    HttpReply unknown = server.post_json("/api/post/resend", R"({"id":"nope"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"not_found"})");

    std::string id = server.store_message("Ala", 1250);
    HttpReply no_client = server.post_json("/api/post/resend", R"({"id":")" + id + R"("})");
    EXPECT_EQ(no_client.status, 503);
    EXPECT_EQ(no_client.body, R"({"error":"no_client"})");
}

TEST(ResendRoute, SendsThroughTheFirstSenderAndMarksTheRow) {
    FakeTips tips;
    ApiServer server(settings_with_key(kKey),
                     {tips.sender(std::string("ala"), "channel-ala"), tips.sender(std::string("ola"), "channel-ola")});
    ASSERT_TRUE(server.start());
    // The row carries the tag "ola", but the resend below ignores it.
    std::string id = server.store_message("Ola", 1250, std::string("ola"));

    // Without the key: 401, and the endpoint sees no request, as the final count of two shows.
    EXPECT_EQ(server.post_json("/api/post/resend", R"({"id":")" + id + R"("})").status, 401);

    tips.set_status(400);
    HttpReply failed = server.post_json("/api/post/resend", R"({"id":")" + id + R"("})", kWithKey);
    EXPECT_EQ(failed.status, 502);
    // A failed resend puts the client's error text under "error", unlike the test route's
    // "details".
    EXPECT_EQ(failed.body, R"x({"error":"StreamElements odrzuciło żądanie (HTTP 400)"})x");
    auto row = server.messages().get_message(id);
    ASSERT_TRUE(row && *row);
    EXPECT_FALSE((*row)->received_se);
    EXPECT_FALSE((*row)->error.has_value());  // left as it was

    tips.set_status(200);
    // The key in the query string is accepted in place of the header.
    HttpReply sent = server.post_json("/api/post/resend?key=" + kKey, R"({"id":")" + id + R"("})");
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, R"({"status":"ok"})");
    row = server.messages().get_message(id);
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->received_se);

    auto requests = tips.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second user's message goes through the first user's sender.
    EXPECT_EQ(requests[1].rfind("POST /kappa/v2/tips/channel-ala ", 0), 0u);
    // 1250 grosze is sent as 12.5, and the message text is the one stored with the row.
    EXPECT_NE(requests[1].find(R"({"amount":12.5,"currency":"PLN","imported":true,"message":"wiadomość Ola")"),
              std::string::npos)
        << requests[1];
}

}  // namespace
