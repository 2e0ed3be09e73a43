/*
 * Tests for rule actions: rule_matches is checked against a table of conditions over nickname,
 * message and amount, and send_rule_action against a fake HTTP server for the method, target,
 * Content-Type and body it sends. The client from make_rule_action_client is checked for its
 * timeout and empty default headers. The last test runs whole alerts through the relay harness
 * with rules aimed at hanging, refusing, garbage-answering and unaddressable targets and checks
 * that both alerts still reach the tip service.
 */
#include "services/rule_actions.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/relay_harness.h"

namespace {

using namespace relaytest;
using quorvane::storage::RuleCondition;

// Nickname and short_nickname get the same text, so conditions see one nickname whichever field
// they read.
quorvane::domain::Alert alert_of(std::string short_nickname, std::string message, std::int64_t amount) {
    quorvane::domain::Alert alert;
    alert.nickname = short_nickname;
    alert.short_nickname = std::move(short_nickname);
    alert.message = std::move(message);
    alert.amount = amount;
    return alert;
}

// Conditions list mode, nickname value, message value, then optional minimum and maximum amount;
// the amounts are compared as amount/100, so 500 counts as 5.00 and passes a minimum of 5.0 but
// fails one of 5.01.
TEST(RuleMatches, AppliesNicknameMessageAndAmountConditions) {
    struct Case {
        const char* label;
        RuleCondition condition;
        quorvane::domain::Alert alert;
        bool matches;
    };
    const auto jan = alert_of("Jan Kowalski", "Dzięki za stream", 500);
    const std::vector<Case> cases = {
        {"catch-all", {"contains", "", "", {}, {}}, jan, true},
        {"equals exact", {"equals", "Jan Kowalski", "", {}, {}}, jan, true},
        {"equals is not substring", {"equals", "Jan", "", {}, {}}, jan, false},
        {"equals is case-sensitive", {"equals", "jan kowalski", "", {}, {}}, jan, false},
        {"Equals means contains", {"Equals", "Jan", "", {}, {}}, jan, true},
        {"contains", {"contains", "Kowal", "", {}, {}}, jan, true},
        {"contains is case-sensitive", {"contains", "kowal", "", {}, {}}, jan, false},
        {"equals with empty value", {"equals", "", "", {}, {}}, jan, false},
        {"nickname uses the 25-character form",
         {"contains", "Z", "", {}, {}},
         alert_of("AAAAAAAAAAAAAAAAAAAAAAAAA", "", 500), false},
        {"message contains", {"contains", "", "za str", {}, {}}, jan, true},
        {"message case kept", {"contains", "", "dzięki", {}, {}}, jan, false},
        {"amount_min inclusive", {"contains", "", "", 5.0, {}}, jan, true},
        {"amount_min above", {"contains", "", "", 5.01, {}}, jan, false},
        {"amount_max inclusive", {"contains", "", "", {}, 5.0}, jan, true},
        {"amount_max below", {"contains", "", "", {}, 4.99}, jan, false},
        {"both bounds around", {"contains", "", "", 1.0, 10.0}, jan, true},
    };
    // Each failure names its case by label, since the whole table runs in one test.
    for (const auto& c : cases)
        EXPECT_EQ(quorvane::services::rule_matches(c.condition, c.alert), c.matches) << c.label;
}

TEST(SendRuleAction, SendsTheMethodBodyAndContentTypeAsWritten) {
    struct Case {
        const char* label;
        std::string method;
        std::string body_type;
        std::string body;
        std::string sent_method;
        std::optional<std::string> content_type;
        std::string sent_body;
    };
    // Only exact POST and PUT keep their method; lower-case post, DELETE or an empty method go out
    // as GET with no body. Content-Type is sent only for json or xml with a non-empty body, as the
    // json-with-empty-body case shows.
    const std::vector<Case> cases = {
        {"POST json", "POST", "json", R"({"a":1})", "POST", "application/json", R"({"a":1})"},
        {"PUT xml", "PUT", "xml", "<a/>", "PUT", "application/xml", "<a/>"},
        {"other body type", "POST", "text", "hello", "POST", std::nullopt, "hello"},
        {"lower-case post is GET", "post", "json", "", "GET", std::nullopt, ""},
        {"DELETE is GET", "DELETE", "", "", "GET", std::nullopt, ""},
        {"empty method is GET", "", "", "", "GET", std::nullopt, ""},
        {"json with empty body", "POST", "json", "", "POST", std::nullopt, ""},
    };
    // One server serves every case, so the request count must grow by exactly one per case.
    FakeHttpServer target;
    Runtime runtime;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // A distinct path with a query string per case checks that the full target, query
        // included, reaches the server.
        const std::string path = "/r" + std::to_string(i) + "?x=1";
        runtime.run(quorvane::services::send_rule_action(c.method, target.base_url() + path, c.body_type, c.body,
                                                         quorvane::services::make_rule_action_client()));
        ASSERT_EQ(target.request_count(), i + 1) << c.label;
        const auto req = target.requests().back();
        EXPECT_EQ(req.method, c.sent_method) << c.label;
        EXPECT_EQ(req.target, path) << c.label;
        EXPECT_EQ(req.header("Content-Type"), c.content_type) << c.label;
        EXPECT_EQ(req.body, c.sent_body) << c.label;
        // A request without a body may omit Content-Length, but if present it must be 0.
        if (c.sent_body.empty()) {
            EXPECT_EQ(req.header("Content-Length").value_or("0"), "0") << c.label;
        }
    }
}

TEST(SendRuleAction, HasAWholeRequestLimit) {
    auto client = quorvane::services::make_rule_action_client();
    ASSERT_TRUE(client);
    // The limit covers the whole request: 30 seconds as a steady_clock duration.
    EXPECT_EQ(client->options().timeout, std::chrono::steady_clock::duration(std::chrono::seconds(30)));
    EXPECT_TRUE(client->options().default_headers.empty());
}

// Targets that hang, refuse, answer garbage or cannot even be addressed never
// hold up the relay, and do not keep a working rule from firing.
TEST(RuleActions, BrokenTargetsNeverDelayDelivery) {
    // Every rule below has a catch-all condition, so each alert fires all six actions: hanging,
    // refused, garbage, an unparseable URL, an ftp URL and the working hooks server.
    RelayHarness h;
    FakeHttpServer hanging(FakeHttpServer::Mode::hang);
    FakeHttpServer garbage(FakeHttpServer::Mode::garbage);
    const int refused_port = qvtest::free_port();
    auto rule_to = [](std::string url) {
        quorvane::storage::Rule rule;
        rule.id = quorvane::util::random_uuid_text();
        rule.condition = {"contains", "", "", std::nullopt, std::nullopt};
        rule.action = {"POST", std::move(url), "json", "{}"};
        return rule;
    };
    h.rules = quorvane::storage::make_rule_store(
        h.dir / "macros.json",
        {rule_to(hanging.base_url() + "/hang"), rule_to("http://127.0.0.1:" + std::to_string(refused_port) + "/"),
         rule_to(garbage.base_url() + "/garbage"), rule_to("to nie jest adres"), rule_to("ftp://127.0.0.1/x"),
         rule_to(h.hooks.base_url() + "/ok")});
    const std::string receiver = quorvane::util::random_uuid_text();
    auto ctx = h.context(receiver);
    ctx.rules = h.rules;

    Donation a, b;
    b.nickname = "Ktoś inny";
    h.handle(payload_of(receiver, a), ctx);
    // Waiting until the hanging target holds the first request ensures the second alert is handled
    // while that request is still open.
    ASSERT_TRUE(hanging.wait_for_requests(1));
    h.handle(payload_of(receiver, b), ctx);

    // Both alerts were handled to their end while the hanging target still holds
    // the first request unanswered.
    EXPECT_EQ(h.se.request_count(), 2u);
    EXPECT_TRUE(h.row(a.id)->received_se);
    EXPECT_TRUE(h.row(b.id)->received_se);
    // At least one connection is still held open, so delivery did not wait for it; the hooks and
    // garbage targets each see one request per alert.
    EXPECT_GE(hanging.held_connections(), 1u);
    EXPECT_TRUE(h.hooks.wait_for_requests(2));
    EXPECT_TRUE(garbage.wait_for_requests(2));
}

}  // namespace
