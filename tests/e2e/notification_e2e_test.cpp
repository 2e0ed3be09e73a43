// Desktop notifications in the real program: a notification service that takes
// the call and never answers costs the notifications, neither another
// streamer's tip nor the stop. Fixture: relay_e2e_fixture.h; the service: the fake of
// services/fake_notification_bus.h on a private session bus.
#include "e2e/relay_e2e_fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "services/fake_notification_bus.h"
#include "util/uuid.h"

namespace {

using namespace qve2e;
using relaytest::FakeNotificationBus;

const std::vector<Streamer> kStreamers = {{"anna", "5b7c9d1e-2f3a-4b5c-8d6e-7f8091a2b301"},
                                          {"bartek", "5b7c9d1e-2f3a-4b5c-8d6e-7f8091a2b302"}};

// Far below the Notify call's time-out (3 s), which a tip that waited on the
// notification of another streamer's alert would show; far above a tip's
// normal way on a slow machine.
constexpr auto kTipLimit = 2s;

json alert_for(const Streamer& streamer, const std::string& id, const std::string& nickname) {
    return {{"id", id},          {"receiver_id", streamer.receiver_id}, {"nickname", nickname},
            {"message", "hej"},  {"amount", 500},                      {"commission", nullptr},
            {"test", false},     {"resent", false},                    {"source", "tipply"},
            {"created_at", "2024-05-01T12:00:00Z"}};
}

class NotificationE2eTest : public RelayE2eTest {
protected:
    // Emits an alert in the streamer's namespace; false when nobody was there.
    bool emit_to(const Streamer& streamer, const json& payload) {
        const json command = {{"event", "alert"}, {"payload", payload}, {"receiver", streamer.receiver_id}};
        auto reply = http_exchange(feed_control_port_, "POST", "/control/emit", command.dump());
        return reply.status == 200 && json::parse(reply.body).at("sockets").get<int>() == 1;
    }

    bool has_tip_from(const std::string& nickname) {
        for (const auto& tip : requests("tips"))
            if (json::parse(tip.at("body").get<std::string>())["user"]["username"] == nickname) return true;
        return false;
    }

    static bool notified(const std::string& body) {
        for (const auto& call : FakeNotificationBus::instance().calls())
            if (call.summary == "Nowa wiadomość Tipply" && call.body == body) return true;
        return false;
    }
};

// Lets the fake answer again however the test ends.
struct HeldAnswers {
    HeldAnswers() { FakeNotificationBus::instance().hold_answers(true); }
    ~HeldAnswers() { FakeNotificationBus::instance().hold_answers(false); }
};

TEST_F(NotificationE2eTest, AServiceThatNeverAnswersHoldsUpNeitherAnotherStreamersTipNorTheApiNorTheStop) {
    auto& bus = FakeNotificationBus::instance();
    if (!bus.available()) GTEST_SKIP() << "no private session bus: " << bus.why();
    StartOptions options;
    options.streamers = kStreamers;
    options.notification_bus = bus.address();
    options.api_port = qvtest::free_port();
    ASSERT_NO_FATAL_FAILURE(start(options));

    // One tip each first, with the service answering: both relays have their
    // tips connection, and their notifications arrive.
    for (const auto& streamer : kStreamers) {
        const std::string nickname = "Pierwszy-" + streamer.user;
        ASSERT_TRUE(emit_to(streamer, alert_for(streamer, quorvane::util::random_uuid_text(), nickname)));
        ASSERT_TRUE(qvtest::wait_until([&] { return notified("od " + nickname); }, kStepLimit)) << diagnostics();
    }

    HeldAnswers held;
    const Streamer& anna = kStreamers[0];
    const Streamer& bartek = kStreamers[1];
    const std::string id_a = quorvane::util::random_uuid_text();
    ASSERT_TRUE(emit_to(anna, alert_for(anna, id_a, "Widz-A")));
    std::this_thread::sleep_for(200ms);
    const auto emitted = std::chrono::steady_clock::now();
    ASSERT_TRUE(emit_to(bartek, alert_for(bartek, quorvane::util::random_uuid_text(), "Widz-B")));
    ASSERT_TRUE(qvtest::wait_until([&] { return has_tip_from("Widz-B"); }, kStepLimit)) << diagnostics();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - emitted);
    std::cout << "B's tip reached the tips service " << took.count() << " ms after its alert" << std::endl;
    EXPECT_LT(took, kTipLimit) << "B's tip waited for A's notification";
    EXPECT_TRUE(has_tip_from("Widz-A"));

    // Another program holds the database's write lock: a re-send posted to the
    // API meets it (its writes are journaled, the episode's notification queued
    // behind the hanging one), and the status keeps answering meanwhile.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto posted = std::async(std::launch::async, [&] {
        return http_exchange(options.api_port, "POST", "/api/post/resend", json{{"id", id_a}}.dump());
    });
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 10; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const HttpReply status = http_exchange(options.api_port, "GET", "/api/get/status");
        const auto took = std::chrono::steady_clock::now() - asked;
        slowest = std::max(slowest, took);
        EXPECT_EQ(status.status, 200);
        EXPECT_LT(took, kTipLimit) << "the status waited, round " << i;
        std::this_thread::sleep_for(30ms);
    }
    std::cout << "the slowest status answer during the re-send took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms" << std::endl;
    ASSERT_EQ(posted.wait_for(kStepLimit), std::future_status::ready);
    EXPECT_EQ(posted.get().status, 200);
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    other.reset();

    // The stop comes while a Notify call waits for its answer: the orderly stop
    // ends as always (what is still queued is lost with the process).
    ASSERT_TRUE(qvtest::wait_until([&] { return notified("od Widz-A") || notified("od Widz-B"); }, kStepLimit))
        << diagnostics();
    expect_orderly_stop();
}

}  // namespace
