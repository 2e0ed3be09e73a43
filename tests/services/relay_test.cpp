/*
 * Tests the relay's handling of single payloads, from intake to delivery, and of the whole
 * run_relay loop against a Socket.IO feed. All tests use the harness's real stores, its fake
 * StreamElements server and its rule-hook target. The table-driven outcome test runs every case on
 * one shared context, then sends a sentinel alert so the detached rule requests have landed. It
 * then checks each case's message row, dedup row, log lines, tip count, rule hits and
 * notifications. The other tests each set up one edge state: a dropped dedup table, a claim held
 * by a re-send, a user tag, the duplicate lock across relays, an email lookup, a cancellation
 * mid-delivery, and feed order with a stalled tips server.
 */
#include "services/relay.h"

#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "domain/alert.h"
#include "services/relay_harness.h"

namespace {

using namespace relaytest;
using quorvane::services::RelayContext;

// Replaces every "{sid}" and then every "{nick}" in the text. For example, "od {nick}" with nick
// "N-1a2b3c4d" becomes "od N-1a2b3c4d".
std::string fill(std::string text, const std::string& sid, const std::string& nick) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{sid}", sid}, {"{nick}", nick}}) {
        // The search resumes after the inserted value, so a value that itself contains the key is
        // not scanned again and cannot loop forever.
        for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size()))
            text.replace(pos, key.size(), value);
    }
    return text;
}

// Gives the fingerprint the dedup row should carry by validating the payload as the relay would.
// std::get throws if validation yields no Alert, so this is only used for valid payloads.
std::string fingerprint_of(const json& payload, const std::string& receiver) {
    return quorvane::domain::build_fingerprint(
        std::get<quorvane::domain::Alert>(quorvane::domain::validate_alert(payload, receiver)));
}

// The three shapes the delivered_alerts row may take after a case: absent, delivered with the
// recomputed fingerprint, or delivered with a NULL fingerprint.
enum class DedupExpect { none, delivered_with_fingerprint, delivered_without_fingerprint };

// The defaults describe an accepted 200 tip with a stored row and no error. Cases override them
// with designated initializers, which must keep this declaration order.
struct OutcomeCase {
    const char* label;
    int se_status = 200;
    bool test = false;
    bool resent = false;
    std::int64_t amount = 1234;
    // Runs before the payload under test (same id unless it makes its own).
    std::function<void(RelayHarness&, RelayContext&, const Donation&)> before = {};
    // Expected afterwards:
    bool row = true;
    bool received_se = false;
    std::optional<std::string> error = std::nullopt;
    DedupExpect dedup = DedupExpect::none;
    // Compared exactly and in order with every relay line about the id, so any extra or missing
    // line fails the case.
    std::vector<std::string> lines = {};  // "LEVEL message" with {sid}; all relay lines about the id
    // Counted from before the case's `before` step, so tips sent by that step are included.
    std::size_t tips = 0;            // tips this case sent
    // Read only after the sentinel wait, because rule requests run on detached tasks.
    std::size_t rule_hits = 0;       // requests of this case's rule
    // Matched against bus calls whose body holds this case's sid or nickname, in call order.
    std::vector<std::pair<std::string, std::string>> notifications = {};  // summary, body ({sid}, {nick})
};

// Each outcome the relay can reach for one alert, checked across every place it leaves traces.
TEST(HandleAlert, EachOutcomeLeavesItsRowsLogsNotificationAndRules) {
    RelayHarness h;
    // Skipped rather than failed, because the expected log lines are central to every case.
    if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
    // The notification bus may be unavailable; notification checks are then skipped and the reason
    // is printed.
    if (!h.notifications) std::cerr << "notifications not checked: " << FakeNotificationBus::instance().why() << "\n";
    const std::string receiver = quorvane::util::random_uuid_text();
    // One context serves all cases, so the dedup store, ledger and duplicate-lock state carry from
    // case to case. Unique nicknames and messages keep consecutive cases from looking like
    // repeats.
    auto ctx = h.context(receiver);

    // Handles the same donation first, so the payload under test arrives with an id that has
    // already been delivered.
    auto deliver_first = [](RelayHarness& hh, RelayContext& c, const Donation& d) {
        hh.handle(payload_of(c.config.receiver_id, d), c);
    };
    // Amounts are logged divided by 100 with two decimals: 1234 appears as 12.34 and 5 as 0.05.
    // The invalid case sets the amount to 100000001, so no row is stored and no relay line names
    // its sid.
    const std::vector<OutcomeCase> cases = {
        {.label = "delivered",
         .received_se = true,
         .dedup = DedupExpect::delivered_with_fingerprint,
         .lines = {"INFO [Tipply] Nowy alert {sid}: 12.34 PLN.", "INFO [StreamElements] Alert {sid} został przekazany."},
         .tips = 1,
         .rule_hits = 1,
         .notifications = {{"Nowa wiadomość Tipply", "od {nick}"}}},
        {.label = "delivered resent",
         .resent = true,
         .amount = 5,
         .received_se = true,
         .dedup = DedupExpect::delivered_with_fingerprint,
         .lines = {"INFO [Tipply] Nowy alert {sid}: 0.05 PLN (ponowiony).",
                   "INFO [StreamElements] Alert {sid} został przekazany."},
         .tips = 1,
         .rule_hits = 1,
         .notifications = {{"Nowa wiadomość Tipply", "od {nick}"}}},
        {.label = "delivery failed",
         .se_status = 401,
         .error = "delivery_failed",
         .dedup = DedupExpect::none,
         .lines = {"INFO [Tipply] Nowy alert {sid}: 12.34 PLN.",
                   "ERROR [StreamElements] Nie przekazano alertu {sid}: StreamElements odrzuciło żądanie (HTTP 401)"},
         .tips = 1,
         .rule_hits = 1,
         .notifications = {{"Błąd Quorvane", "Nie przekazano alertu {sid}"}}},
        {.label = "test alert skipped",
         .test = true,
         .error = "test_skipped",
         .dedup = DedupExpect::none,
         .lines = {"INFO [Tipply] Pominięto alert testowy {sid}."}},
        {.label = "test alert skipped, then delivered after the switch",
         .test = true,
         .before =
             [](RelayHarness& hh, RelayContext& c, const Donation& d) {
                 // The flag is false here because each case resets it, so this first copy is
                 // skipped as a test alert.
                 hh.handle(payload_of(c.config.receiver_id, d), c);
                 // Switching test alerts on lets the same id through, which shows that a skipped
                 // test alert leaves no claim behind.
                 hh.test_alerts->store(true);
             },
         .received_se = true,
         .dedup = DedupExpect::delivered_with_fingerprint,
         .lines = {"INFO [Tipply] Pominięto alert testowy {sid}.", "INFO [Tipply] Nowy alert {sid}: 12.34 PLN.",
                   "INFO [StreamElements] Alert {sid} został przekazany."},
         .tips = 1,
         .rule_hits = 1,
         .notifications = {{"Nowa wiadomość Tipply", "od {nick}"}}},
        {.label = "test copy of a delivered alert keeps the delivered row",
         .test = true,
         .before =
             [](RelayHarness& hh, RelayContext& c, const Donation& d) {
                 // A non-test copy with the same id is delivered first; the test copy under test
                 // is then skipped and the delivered row stays.
                 Donation real = d;
                 real.test = false;
                 hh.handle(payload_of(c.config.receiver_id, real), c);
             },
         .received_se = true,
         .dedup = DedupExpect::delivered_with_fingerprint,
         .lines = {"INFO [Tipply] Nowy alert {sid}: 12.34 PLN.", "INFO [StreamElements] Alert {sid} został przekazany.",
                   "INFO [Tipply] Pominięto alert testowy {sid}."},
         .tips = 1,
         .rule_hits = 1,
         .notifications = {{"Nowa wiadomość Tipply", "od {nick}"}}},
        {.label = "duplicate",
         .before = deliver_first,
         .received_se = true,
         .dedup = DedupExpect::delivered_with_fingerprint,
         .lines = {"INFO [Tipply] Nowy alert {sid}: 12.34 PLN.", "INFO [StreamElements] Alert {sid} został przekazany.",
                   "INFO [Tipply] Pominięto duplikat alertu {sid}."},
         .tips = 1,
         .rule_hits = 1,
         .notifications = {{"Nowa wiadomość Tipply", "od {nick}"}}},
        {.label = "duplicate lock",
         .before =
             [](RelayHarness& hh, RelayContext& c, const Donation& d) {
                 // A new id carrying the same nickname, amount and message is a different alert
                 // but the same donation.
                 Donation same = d;
                 same.id = quorvane::util::random_uuid_text();  // another id, the same donation
                 // This copy is delivered. The payload under test, which follows it immediately,
                 // is the one the lock blocks; its dedup row is marked delivered without a
                 // fingerprint.
                 hh.handle(payload_of(c.config.receiver_id, same), c);
             },
         .error = "duplicate_locked",
         .dedup = DedupExpect::delivered_without_fingerprint,
         .lines = {"INFO [Tipply] Nowy alert {sid}: 12.34 PLN.",
                   "WARN [Tipply] Zablokowano powtórzony donate {sid} (ten sam nick, kwota i treść). Ta sama wpłata "
                   "przejdzie dopiero po innej wpłacie."},
         .tips = 1,  // the first copy's
         .rule_hits = 1,
         .notifications = {{"Nowa wiadomość Tipply", "od {nick}"}}},
        {.label = "invalid", .amount = 100000001, .row = false, .dedup = DedupExpect::none},
    };

    // Each case gets a unique token of the form "case<i>-<6 chars>" in its message, so only its
    // own rule fires and hook hits can be counted per case.
    std::map<std::string, std::string> token_of;
    std::vector<quorvane::storage::Rule> rules;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        token_of[cases[i].label] = "case" + std::to_string(i) + "-" + quorvane::util::random_uuid_text().substr(0, 6);
        rules.push_back(hook_rule(h.hooks, token_of[cases[i].label]));
    }
    // The sentinel rule matches only the final sentinel payload's message.
    rules.push_back(hook_rule(h.hooks, "sentinel"));
    // The store is replaced before any handling. The context was built with the old store, so it
    // is handed the new one as well.
    h.rules = quorvane::storage::make_rule_store(h.dir / "macros.json", rules);
    ctx.rules = h.rules;

    // Keeps what the checks after the sentinel need. The tip delta is taken straight after
    // handling, because SE requests finish inside handle.
    struct Done {
        const OutcomeCase* c;
        Donation d;
        std::size_t tips;
        std::size_t notifications_before;
    };
    std::vector<Done> done;
    for (const auto& c : cases) {
        // Reset on every case, because the switch case leaves test alerts on.
        h.test_alerts->store(false);
        // The fake SE answers every tip in this case with this status; 401 produces the
        // delivery_failed outcome.
        h.se.always({.status = c.se_status});
        Donation d;
        // A nickname taken from the id is unique per case and lets notification bodies be matched
        // by nickname.
        d.nickname = "N-" + d.id.substr(0, 8);
        // Carries the case's token so that exactly this case's rule can fire.
        d.message = "msg " + token_of[c.label];
        d.amount = c.amount;
        d.test = c.test;
        d.resent = c.resent;
        const std::size_t tips_before = h.se.request_count();
        const std::size_t notes_before = FakeNotificationBus::instance().call_count();
        // Counting earlier rejection lines lets the invalid case demand exactly one new rejection.
        const std::size_t rejected_before =
            LogCapture::instance().matching("[Tipply] Odrzucono niepoprawny alert: ").size();
        if (c.before) c.before(h, ctx, d);
        // The payload under test is built with the test's receiver; contexts in `before` steps use
        // c.config.receiver_id, which holds the same value.
        h.handle(payload_of(receiver, d), ctx);
        done.push_back({&c, d, h.se.request_count() - tips_before, notes_before});
        // Only the invalid case expects no row; its WARN line is awaited, because capture may lag
        // behind the handling.
        if (!c.row) {
            EXPECT_TRUE(LogCapture::instance().wait_for(
                "WARN", "[Tipply] Odrzucono niepoprawny alert: Pole amount jest poza dozwolonym zakresem"));
            EXPECT_EQ(LogCapture::instance().matching("[Tipply] Odrzucono niepoprawny alert: ").size(),
                      rejected_before + 1);
        }
    }

    // Rule requests leave on detached tasks: once the last alert's rule request
    // has arrived, the earlier ones have had their chance too.
    Donation sentinel;
    sentinel.message = "sentinel";
    // Back to the default answer, so the sentinel's tip succeeds whatever the last case set.
    h.se.always({});
    h.handle(payload_of(receiver, sentinel), ctx);
    // First waits for any hook request, then for the sentinel's own hit.
    ASSERT_TRUE(h.hooks.wait_for_requests(1));
    ASSERT_TRUE(qvtest::wait_until([&] { return h.hook_hits("sentinel") == 1; }, std::chrono::seconds(10)));
    // Flushes the log capture so every line is present before the per-case comparison.
    LogCapture::instance().sync();
    // One snapshot of all bus calls serves the checks for every case.
    const auto all_notes = FakeNotificationBus::instance().calls();

    for (const auto& [c, d, tips, notes_before] : done) {
        SCOPED_TRACE(c->label);
        // Relay lines name an alert by the first 8 characters of its id.
        const std::string sid = d.id.substr(0, 8);
        auto row = h.row(d.id);
        // An ASSERT here returns from the whole test, so the remaining cases go unchecked after a
        // mismatch.
        ASSERT_EQ(row.has_value(), c->row);
        if (row) {
            EXPECT_EQ(row->received_se, c->received_se);
            EXPECT_EQ(row->error, c->error);
        }
        auto dedup = h.dedup_row(d.id);
        switch (c->dedup) {
            case DedupExpect::none: EXPECT_FALSE(dedup.has_value()); break;
            case DedupExpect::delivered_with_fingerprint:
                ASSERT_TRUE(dedup.has_value());
                EXPECT_EQ(dedup->state, "delivered");
                // The fingerprint is recomputed from the same donation with the same receiver.
                EXPECT_EQ(dedup->fingerprint, fingerprint_of(payload_of(receiver, d), receiver));
                break;
            case DedupExpect::delivered_without_fingerprint:
                ASSERT_TRUE(dedup.has_value());
                EXPECT_EQ(dedup->state, "delivered");
                EXPECT_FALSE(dedup->fingerprint.has_value());
                break;
        }
        std::vector<std::string> expected_lines;
        for (const auto& line : c->lines) expected_lines.push_back(fill(line, sid, d.nickname));
        // Relay lines about this id across the whole run, including those from its `before` step.
        EXPECT_EQ(relay_lines_about(sid), expected_lines);
        EXPECT_EQ(tips, c->tips);
        // The table expects hits for delivered and for failed deliveries alike, but none for
        // skipped test alerts or rejected payloads. In the duplicate cases, the one hit comes from
        // the first copy.
        EXPECT_EQ(h.hook_hits(token_of[c->label]), c->rule_hits);
        if (h.notifications) {
            std::vector<std::pair<std::string, std::string>> expected, got;
            for (const auto& [summary, body] : c->notifications) expected.emplace_back(summary, fill(body, sid, d.nickname));
            for (const auto& call : all_notes) {
                // Failure notifications name the sid and new-message ones name the nickname, so
                // either match assigns a call to this case.
                if (call.body.find(sid) != std::string::npos || call.body.find(d.nickname) != std::string::npos)
                    got.emplace_back(call.summary, call.body);
            }
            EXPECT_EQ(got, expected);
        }
    }
}

// A store that can tell nothing about an alert id (here: its table is gone) is
// never taken for a duplicate: the alert waits, with one ERROR line, and is
// retried with back-off; the alert behind it waits too and never overtakes it.
TEST(HandleAlert, UnreadableClaimIsRetriedAndHoldsTheAlertsBehindIt) {
    // Drops the dedup table so that the claim lookup fails with an error instead of reporting "not
    // delivered".
    RelayHarness h;
    if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
    const std::string receiver = quorvane::util::random_uuid_text();
    auto ctx = h.context(receiver);
    const auto db = h.dir / quorvane::storage::kDatabaseFileName;
    {
        auto conn = quorvane::storage::Connection::open(db).value();
        ASSERT_TRUE(conn.exec("DROP TABLE delivered_alerts").has_value());
    }
    Donation first{.nickname = "Ala"}, second{.nickname = "Ola"};
    // Both payloads run in one coroutine, so the second can start only after the first has
    // finished; this is what "never overtakes" relies on.
    auto both = [&]() -> boost::asio::awaitable<void> {
        co_await take_in_and_deliver(payload_of(receiver, first), ctx);
        co_await take_in_and_deliver(payload_of(receiver, second), ctx);
    };
    // Spawned rather than run to the end, because the test must recreate the table while the
    // handling waits.
    auto done = boost::asio::co_spawn(h.runtime.context(), both(), boost::asio::use_future);
    const std::string sid = first.id.substr(0, 8);
    ASSERT_TRUE(LogCapture::instance().wait_for(
        "ERROR", "[Storage] Nie można sprawdzić, czy alert " + sid +
                     " był już przekazany: no such table: delivered_alerts. Alert czeka, aż baza danych znów zadziała."));
    // Leaves the back-off time for several retries, none of which may send a tip.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few retries
    EXPECT_EQ(h.se.request_count(), 0u);
    {
        auto conn = quorvane::storage::Connection::open(db).value();
        // Recreates the table with the columns the store reads. The next retry then succeeds and
        // both alerts go out.
        ASSERT_TRUE(conn.exec("CREATE TABLE delivered_alerts (alert_id TEXT PRIMARY KEY, delivered_at TEXT NOT NULL, "
                              "state TEXT NOT NULL DEFAULT 'delivered', claimed_at TEXT, donation_fingerprint TEXT)")
                        .has_value());
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
    auto tips = h.tips();
    ASSERT_EQ(tips.size(), 2u);
    // The first donation's tip comes first, so the waiting alert kept its place.
    EXPECT_EQ(tips[0]["user"]["username"], "Ala");
    EXPECT_EQ(tips[1]["user"]["username"], "Ola");
    LogCapture::instance().sync();
    auto lines = relay_lines_about(sid);
    // One ERROR line in total, despite the repeated retries.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Nie można sprawdzić") != std::string::npos; }),
              1);
    // A failed lookup was never treated as a duplicate.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Pominięto duplikat") != std::string::npos; }),
              0);
    EXPECT_EQ(h.dedup_row(first.id)->state, "delivered");
}

// A relay that reaches an alert while the panel's re-send of it is in flight
// waits for the re-send's outcome: a re-send that fails leaves the alert to the
// relay, one that delivers makes it a duplicate.
TEST(HandleAlert, WaitsForAReSendInFlight) {
    using quorvane::services::ClaimRegistry;
    // Each outcome gets a fresh harness, so claims and rows from one round cannot affect the
    // other.
    for (const bool resend_delivers : {false, true}) {
        SCOPED_TRACE(resend_delivers ? "re-send delivers" : "re-send fails");
        RelayHarness h;
        const std::string receiver = quorvane::util::random_uuid_text();
        auto ctx = h.context(receiver);
        Donation d;
        // The claim is taken as a re-send before the relay starts, so the relay finds the id held.
        ASSERT_EQ(h.ledger.claims->take(d.id, ClaimRegistry::Holder::resend).status,
                  ClaimRegistry::Hold::Status::taken);
        auto done = boost::asio::co_spawn(h.runtime.context(), take_in_and_deliver(payload_of(receiver, d), ctx),
                                          boost::asio::use_future);
        // After 500 ms the relay must still be waiting and must not have sent a tip.
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
        EXPECT_EQ(h.se.request_count(), 0u);
        if (resend_delivers) {
            // The dedup row is marked before the claim is finished, so it already exists when the
            // waiting relay resumes; the relay then sends no tip.
            ASSERT_TRUE(h.dedup.mark_delivered(d.id, std::nullopt));
            h.ledger.claims->finish(d.id, ClaimRegistry::Outcome::delivered);
        } else {
            // Finishing with no outcome stands for a failed re-send, so the relay delivers the
            // alert itself and one tip is expected.
            h.ledger.claims->finish(d.id, std::nullopt);
        }
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        done.get();
        EXPECT_EQ(h.se.request_count(), resend_delivers ? 0u : 1u);
    }
}

TEST(HandleAlert, UserTagIsAppendedBeforeStorageAndDelivery) {
    RelayHarness h;
    const std::string receiver = quorvane::util::random_uuid_text();
    // Builds the context with the duplicate lock on and the user tag "ala".
    auto ctx = h.context(receiver, true, "ala");
    struct Case {
        const char* label;
        std::string message;
        std::string expected;
    };
    // An empty message becomes just "#ala", while a non-empty one gets a space before the tag.
    for (const Case& c : {Case{"empty message", "", "#ala"}, Case{"message", "Hej", "Hej #ala"}}) {
        Donation d;
        d.message = c.message;
        d.nickname = "N-" + d.id.substr(0, 8);
        h.handle(payload_of(receiver, d), ctx);
        auto row = h.row(d.id);
        ASSERT_TRUE(row) << c.label;
        EXPECT_EQ(row->message, c.expected) << c.label;
        EXPECT_EQ(row->user_tag, "ala") << c.label;
        // The newest tip is this case's, because handle runs each payload to its end.
        EXPECT_EQ(h.tips().back()["message"], c.expected) << c.label;
    }
}

// Which copies of a sequence reach StreamElements under the duplicate lock.
TEST(HandleAlert, DuplicateLockBlocksOnlyAnImmediateRepeatAcrossAllRelays) {
    // A step's delivered flag says whether that copy should produce one tip and a stored row with
    // no error.
    struct Step {
        int relay;        // which of two relays (different receivers) handles it
        char donation;    // same letter = same nickname, amount and message
        bool delivered;
    };
    struct Case {
        const char* label;
        bool lock;
        std::vector<Step> steps;
    };
    // "A, B, A" shows that a different donation in between releases the lock. The "other relay"
    // case shows that a donation on the other receiver releases it too, since both contexts share
    // the harness's stores and ledger.
    const std::vector<Case> cases = {
        {"lock on: A, A", true, {{0, 'A', true}, {0, 'A', false}}},
        {"lock on: A, B, A", true, {{0, 'A', true}, {0, 'B', true}, {0, 'A', true}}},
        {"lock on: A, A, A", true, {{0, 'A', true}, {0, 'A', false}, {0, 'A', false}}},
        {"lock off: A, A", false, {{0, 'A', true}, {0, 'A', true}}},
        {"lock on: A, other relay's B, A", true, {{0, 'A', true}, {1, 'B', true}, {0, 'A', true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RelayHarness h;
        const std::string receivers[2] = {quorvane::util::random_uuid_text(), quorvane::util::random_uuid_text()};
        // Both relays use the case's lock setting and the same harness stores.
        RelayContext contexts[2] = {h.context(receivers[0], c.lock), h.context(receivers[1], c.lock)};
        for (const auto& step : c.steps) {
            Donation d;  // a fresh id every time
            d.nickname = std::string("Donor ") + step.donation;
            d.message = std::string("Message ") + step.donation;
            const std::size_t before = h.se.request_count();
            h.handle(payload_of(receivers[step.relay], d), contexts[step.relay]);
            // Exactly one new tip for a delivered step and none for a blocked one.
            EXPECT_EQ(h.se.request_count() - before, step.delivered ? 1u : 0u) << step.donation;
            auto row = h.row(d.id);
            ASSERT_TRUE(row);
            EXPECT_EQ(row->received_se, step.delivered);
            // A blocked copy is still stored, with the duplicate_locked error.
            EXPECT_EQ(row->error, step.delivered ? std::nullopt : std::optional<std::string>("duplicate_locked"));
        }
    }
}

TEST(HandleAlert, LookedUpEmailGoesWithTheTip) {
    RelayHarness h;
    FakeHttpServer tipply;
    // The fake lookup answers every request with one record holding a nickname and an email.
    tipply.always({.body = R"([{"nickname":"Jan","email":"jan@example.pl"}])"});
    const std::string receiver = quorvane::util::random_uuid_text();
    auto ctx = h.context(receiver);
    // The email client is pointed at the fake lookup; the other clients are left as the harness
    // set them.
    ctx.tipply_email = quorvane::clients::new_tipply_email_client(
        true, "cf", "auth", quorvane::net::Endpoint{tipply.base_url() + "/lookup", "127.0.0.1", std::nullopt},
        quorvane::net::builtin_trust_policy());
    Donation d;
    h.handle(payload_of(receiver, d), ctx);
    // One lookup per alert.
    ASSERT_EQ(tipply.request_count(), 1u);
    ASSERT_EQ(h.tips().size(), 1u);
    // The looked-up email reaches both the tip body and the stored row.
    EXPECT_EQ(h.tips()[0]["user"]["email"], "jan@example.pl");
    EXPECT_EQ(h.row(d.id)->email, "jan@example.pl");
}

// The orderly stop cancels a relay while its tip may already be at StreamElements:
// the handling ends there. The claim stays (so a copy of the alert within the claim
// window is no second tip), nothing is recorded or reported as failed, no rule fires.
TEST(HandleAlert, CancelledDeliveryEndsTheHandlingAndKeepsTheClaim) {
    RelayHarness h;
    if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
    // This server accepts the tip request and never answers, so the delivery is in flight when it
    // is cancelled.
    FakeHttpServer hanging(FakeHttpServer::Mode::hang);
    const std::string receiver = quorvane::util::random_uuid_text();
    auto ctx = h.context(receiver);
    // The 30 s client timeout is far longer than the wait below, so only the cancellation can end
    // the handling.
    ctx.streamelements = quorvane::clients::new_streamelements_client(
        "kanal", "token", "alerts@box.pl", std::chrono::seconds(30), 1,
        quorvane::net::Endpoint{hanging.base_url(), "127.0.0.1", std::nullopt}, quorvane::net::builtin_trust_policy());
    const std::string token = "cancelled-" + quorvane::util::random_uuid_text().substr(0, 6);
    h.rules = quorvane::storage::make_rule_store(h.dir / "macros.json", {hook_rule(h.hooks, token)});
    ctx.rules = h.rules;
    Donation d;
    d.message = "msg " + token;

    // The coroutine and the cancellation emit share one strand, so emit is serialized with the
    // operation as Asio cancellation slots need.
    auto strand = asio::make_strand(h.runtime.context());
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The completion handler passes the coroutine's exception_ptr into this promise.
    std::promise<std::exception_ptr> ended;
    auto on_end = [&ended](std::exception_ptr e) { ended.set_value(e); };
    asio::co_spawn(strand, take_in_and_deliver(payload_of(receiver, d), ctx),
                   asio::bind_cancellation_slot(signal->slot(), on_end));
    // Cancels only after the tip request has reached the server, which is the case the test is
    // about.
    ASSERT_TRUE(hanging.wait_for_requests(1));
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A non-null exception_ptr means the handling ended by cancellation and not by a normal
    // return.
    EXPECT_TRUE(future.get()) << "the handling ends with the cancellation";

    auto claim = h.dedup_row(d.id);
    ASSERT_TRUE(claim);
    // The claim stays "pending" and is not released or marked delivered.
    EXPECT_EQ(claim->state, "pending");
    auto row = h.row(d.id);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->received_se);
    EXPECT_EQ(row->error, std::nullopt);
    LogCapture::instance().sync();
    const std::string sid = d.id.substr(0, 8);
    // Only the intake line: no delivery, failure or storage line.
    EXPECT_EQ(relay_lines_about(sid), (std::vector<std::string>{"INFO [Tipply] Nowy alert " + sid + ": 12.34 PLN."}));
    // Waits the full second and expects no rule request during it.
    EXPECT_FALSE(qvtest::wait_until([&] { return h.hook_hits(token) > 0; }, std::chrono::seconds(1)));
}

// A Socket.IO 2 feed (tests/peers/relay_feed_server.js) that emits `events` to
// every client of the receiver's namespace.
struct RelayFeed {
    qvtest::TempDir files;
    std::optional<qvtest::Child> child;
    std::string url;

    // Starts the feed process and reads its port from stdout; url stays empty on failure, which
    // callers assert against.
    RelayFeed(const std::string& receiver, const json& events) {
        qvtest::write_file(files / "events.json", events.dump());
        qvtest::ProcessOptions opts;
        // The arguments are the script, the receiver naming the namespace, and the events file.
        opts.args = {(qvtest::peers_dir() / "relay_feed_server.js").string(), receiver,
                     (files / "events.json").string()};
        // Lets node find the modules installed beside the peer scripts.
        opts.env = {{"NODE_PATH", (qvtest::peers_dir() / "node_modules").string()}};
        opts.timeout = std::chrono::minutes(5);
        child.emplace("/usr/bin/node", opts);
        if (!child->wait_for_out("listening ", std::chrono::seconds(20))) {
            ADD_FAILURE() << child->err();
            return;
        }
        const std::string out = child->out();
        const auto pos = out.find("listening ");
        url = "ws://127.0.0.1:" + out.substr(pos + 10, out.find('\n', pos) - pos - 10) + "/socket.io/";
    }
};

// run_relay spawned on a strand of the harness's runtime, cancellable like the
// main routine cancels it.
struct SpawnedRelay {
    asio::strand<asio::io_context::executor_type> strand;
    // The signal and the promise are shared_ptrs, so the posted lambda and the completion handler
    // keep them alive.
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();

    SpawnedRelay(RelayHarness& h, quorvane::services::RelayContext ctx)
        : strand(asio::make_strand(h.runtime.context())) {
        // The shutdown flag passed to run_relay starts false and no shown code sets it.
        auto shutdown = std::make_shared<std::atomic<bool>>(false);
        // The end is recorded whether run_relay returned or threw.
        auto on_end = [ended = ended](std::exception_ptr) { ended->set_value(); };
        asio::co_spawn(strand, quorvane::services::run_relay(std::move(ctx), shutdown),
                       asio::bind_cancellation_slot(signal->slot(), on_end));
    }

    // Single use: a promise's future can be taken only once, so a second call throws. Returns true
    // if the relay ended within 10 s.
    bool cancel_and_wait() {
        asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
        return ended->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
};

// run_relay against a Socket.IO 2 feed: payloads are handled one after another
// in feed order, and cancelling the relay also ends its feed connection.
TEST(RunRelay, HandlesFeedPayloadsInOrderAndTakesTheFeedDownWhenCancelled) {
    RelayHarness h;
    const std::string receiver = quorvane::util::random_uuid_text();
    Donation first, second;
    first.nickname = "Pierwszy";
    second.nickname = "Drugi";
    // A payload with amount -1, expected to be rejected without a tip.
    json invalid = payload_of(receiver, Donation{});
    invalid["amount"] = -1;
    // The two tips expected below come from the "alert" and "donation" events; neither the invalid
    // payload nor the "other" event adds one.
    json events = json::array({json::array({"alert", payload_of(receiver, first)}), json::array({"alert", invalid}),
                               json::array({"other", payload_of(receiver, Donation{})}),
                               json::array({"donation", payload_of(receiver, second)})});
    // The first tip is slow, so the later payloads wait in the channel meanwhile.
    h.se.set_handler([](const RecordedRequest& r) {
        if (r.body.find("Pierwszy") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return CannedResponse{};
    });

    RelayFeed feed(receiver, events);
    ASSERT_FALSE(feed.url.empty());
    auto ctx = h.context(receiver);
    ctx.config.websocket_url = feed.url;
    SpawnedRelay relay(h, std::move(ctx));

    auto delivered = [&](const Donation& d) {
        auto row = h.row(d.id);
        return row && row->received_se;
    };
    // The second donation is the last valid one, so once it is delivered the first should be too;
    // the feed's output is printed on failure.
    ASSERT_TRUE(qvtest::wait_until([&] { return delivered(second); }, std::chrono::seconds(30)))
        << feed.child->out() << feed.child->err();
    EXPECT_TRUE(delivered(first));
    auto tips = h.tips();
    ASSERT_EQ(tips.size(), 2u);
    // Tips arrive in feed order despite the slow first one.
    EXPECT_EQ(tips[0]["user"]["username"], "Pierwszy");
    EXPECT_EQ(tips[1]["user"]["username"], "Drugi");

    EXPECT_TRUE(relay.cancel_and_wait());
    // The feed process reports the disconnect caused by the cancellation.
    EXPECT_TRUE(feed.child->wait_for_out("disconnected", std::chrono::seconds(10))) << feed.child->out();
    // No tip is sent after cancellation.
    EXPECT_EQ(h.se.request_count(), 2u);
}

// A stalled tips service holds up only the delivery: every payload the feed
// hands on is stored at once, and once the service answers again the backlog
// goes out in arrival order, each alert once. Alerts recovered from an earlier
// run go first.
TEST(RunRelay, StoresEveryPayloadOnArrivalWhileDeliveryIsStalled) {
    RelayHarness h;
    const std::string receiver = quorvane::util::random_uuid_text();
    // Forty payloads, each with a fresh id and a distinct nickname.
    std::vector<Donation> donations(40);
    json events = json::array();
    for (std::size_t i = 0; i < donations.size(); ++i) {
        donations[i].nickname = "Widz" + std::to_string(i);
        events.push_back(json::array({"alert", payload_of(receiver, donations[i])}));
    }
    std::atomic<bool> stalled{true};
    h.se.set_handler([&stalled](const RecordedRequest&) {
        // Holds each tip request for up to 400 × 50 ms = 20 s, or until the stall is lifted.
        for (int i = 0; i < 400 && stalled.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return CannedResponse{};
    });

    // One alert an earlier run stored and never took up.
    Donation earlier;
    earlier.nickname = "Wczesniej";
    auto ctx = h.context(receiver);
    // An alert stored before the relay starts and passed in ctx.recovered, as a start would find
    // it.
    auto recovered = quorvane::domain::validate_alert(payload_of(receiver, earlier), receiver);
    ctx.recovered.push_back(std::get<quorvane::domain::Alert>(recovered));
    ASSERT_TRUE(h.messages.insert_message(ctx.recovered.back(), std::nullopt).has_value());

    RelayFeed feed(receiver, events);
    ASSERT_FALSE(feed.url.empty());
    ctx.config.websocket_url = feed.url;
    SpawnedRelay relay(h, std::move(ctx));

    auto all_stored = [&] {
        for (const auto& d : donations)
            if (!h.row(d.id)) return false;
        return true;
    };
    // Every payload is stored within 15 s even though the tips service answers nothing.
    EXPECT_TRUE(qvtest::wait_until(all_stored, std::chrono::seconds(15))) << feed.child->out() << feed.child->err();
    // At most the first stalled request has reached SE; the rest are queued behind it.
    EXPECT_LE(h.se.request_count(), 1u);  // still the first, stalled delivery
    stalled = false;

    auto all_delivered = [&] {
        for (const auto& d : donations) {
            auto row = h.row(d.id);
            if (!row || !row->received_se) return false;
        }
        return true;
    };
    EXPECT_TRUE(qvtest::wait_until(all_delivered, std::chrono::seconds(30)));
    auto tips = h.tips();
    // One tip per donation plus the recovered one, so no alert was sent twice.
    ASSERT_EQ(tips.size(), donations.size() + 1);
    // The recovered alert goes out first, then the feed payloads in arrival order.
    EXPECT_EQ(tips[0]["user"]["username"], "Wczesniej");
    for (std::size_t i = 0; i < donations.size(); ++i) EXPECT_EQ(tips[i + 1]["user"]["username"], donations[i].nickname);
    EXPECT_TRUE(relay.cancel_and_wait());
}

}  // namespace
