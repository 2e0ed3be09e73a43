// The road of one alert through the real program, as a streamer runs it: the
// feed emits an alert, the core stores it, claims it and delivers it to the tips
// interface (with retries), fires the matching rules, survives a lost feed, and
// refuses an untrusted tips server with status 7. Fixture: relay_e2e_fixture.h.
#include "e2e/relay_e2e_fixture.h"

#include <ostream>
#include <thread>

namespace {

using namespace qve2e;

constexpr const char* kNickname = "Zażółć Gęślą";
constexpr const char* kMessage = "Dzięki za stream, pozdrawiam z Łodzi!";
constexpr const char* kCertificateLine =
    "Wykryto niezaufany certyfikat TLS — możliwe przechwytywanie ruchu. Zamykam program.\n";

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

TEST_F(RelayE2eTest, JoinsTheReceiversNamespaceAndStaysConnected) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string log = log_text();
    auto connecting = log.find(connecting_line());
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

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.label; }

class DeliveryTest : public RelayE2eTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, AlertReachesTheTipsInterface) {
    const DeliveryCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(script_tips(c.replies));
    const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    auto line = [&](std::string text) {
        if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, id.substr(0, 8));
        return text;
    };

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

TEST_F(RelayE2eTest, ResendFromTheApiRidesTheRelaysKeptConnection) {
    // The relay and the API's sender entry hold copies of one tips client: one
    // pool of kept connections per relay, not two.
    StartOptions options;
    options.api_port = qvtest::free_port();
    ASSERT_NO_FATAL_FAILURE(start(options));
    const std::string id = "9b2e4c1a-1d3f-4e5a-8b6c-7d8e9f0a1b2c";
    ASSERT_EQ(emit(alert_payload(id, 700)), 1);
    ASSERT_TRUE(wait_log(" INFO [StreamElements] Alert 9b2e4c1a został przekazany.\n", 1, kStepLimit)) << diagnostics();

    auto resent = http_exchange(options.api_port, "POST", "/api/post/resend", json{{"id", id}}.dump());
    EXPECT_EQ(resent.status, 200) << resent.body << diagnostics();
    auto tips = requests("tips");
    ASSERT_EQ(tips.size(), 2u) << diagnostics();
    EXPECT_EQ(tips[1].at("connection"), tips[0].at("connection"));
    expect_orderly_stop();
}

TEST_F(RelayE2eTest, MatchingRuleFiresItsRequest) {
    StartOptions options;
    // The first rule wants more money than the alert brings; the second matches.
    options.macros = R"([
  {
    "id": "rule-too-small",
    "name": "duży donate",
    "condition": {"nick_mode": "contains", "nick_value": "", "message_contains": "",
                  "amount_min": 100.0, "amount_max": null},
    "action": {"method": "POST", "url": "http://TARGET/too-small", "body_type": "json", "body": "{}"}
  },
  {
    "id": "rule-hit",
    "name": "Gęśla",
    "condition": {"nick_mode": "equals", "nick_value": "Zażółć Gęślą", "message_contains": "Łodzi",
                  "amount_min": 12.34, "amount_max": 12.34},
    "action": {"method": "PUT", "url": "http://TARGET/hook?n=1", "body_type": "xml",
               "body": "<hit nick=\"Zażółć\"/>"}
  }
])";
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
    EXPECT_GE(count_of(log_text(), connecting_line()), 3u);

    ASSERT_EQ(emit(alert_payload("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", 1234)), 1);
    ASSERT_TRUE(wait_log(" INFO [StreamElements] Alert a1b2c3d4 został przekazany.\n", 1, kStepLimit)) << diagnostics();
    auto tips = requests("tips");
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0].at("body").get<std::string>(), expected_tip_body("12.34"));
    expect_orderly_stop();
}

// The streamer's feed is wss://. A feed server whose certificate the test CA
// signed is joined like a plain one and its alert delivered; without that CA
// (the built-in roots) the same server is a certificate failure: status 7
// before any namespace is joined.
TEST_F(RelayE2eTest, WssFeedSignedByTheTestCaDeliversAnAlert) {
    StartOptions options;
    options.feed_tls = true;
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_EQ(emit(alert_payload("5d0c7e2b-6a1f-4b3e-9c8d-2e4f6a8b0c1d", 1234)), 1) << diagnostics();
    ASSERT_TRUE(wait_log(" INFO [StreamElements] Alert 5d0c7e2b został przekazany.\n", 1, kStepLimit)) << diagnostics();
    auto tips = requests("tips");
    ASSERT_EQ(tips.size(), 1u) << diagnostics();
    EXPECT_EQ(tips[0].at("body").get<std::string>(), expected_tip_body("12.34"));
    expect_orderly_stop();
}

TEST_F(RelayE2eTest, WssFeedWithoutTheTestCaEndsWithStatusSeven) {
    options_.feed_tls = true;
    options_.trust_test_ca = false;
    ASSERT_NO_FATAL_FAILURE(start_tips(false));
    ASSERT_NO_FATAL_FAILURE(start_feed(0));
    start_core(options_);
    auto result = core_->wait(kStartLimit);
    ASSERT_TRUE(result.has_value()) << "still running\n" << diagnostics();
    EXPECT_EQ(result->exit_code, 7) << diagnostics();
    EXPECT_EQ(result->err, kCertificateLine);
    EXPECT_EQ(feed_->out().find("NAMESPACE "), std::string::npos) << feed_->out();
}

// An untrusted certificate at the tips interface ends the program at the first tip.
struct UntrustedCase {
    const char* label;
    bool self_signed;
};

void PrintTo(const UntrustedCase& c, std::ostream* os) { *os << c.label; }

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
