// Fault soaks of the alert road, as a streamer lives it on a bad evening: the
// real program against the Socket.IO 2 feed and a tips service that is busy,
// slow or stalled, a feed that drops the connection, and a program killed in
// the middle of a burst. Every alert that reached a joined client must end up
// stored, and delivered once or marked failed: nothing lost, nothing left
// neither delivered nor failed. Fixture: relay_e2e_fixture.h.
#include "e2e/relay_e2e_fixture.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace qve2e;

using Clock = std::chrono::steady_clock;

// The feed's view of what it sent: only alerts emitted to a joined client count
// (Tipply does not replay what it sent while nobody listened).
struct FeedState {
    std::vector<std::string> emitted;
    std::vector<std::string> skipped;
    std::size_t queued = 0;
    int drops = 0;
    std::map<std::string, int> joined;
};

// The tips service's record: tips it took (answered 200) per alert id.
struct TipsRecord {
    std::map<std::string, int> taken;
    std::map<std::string, int> taken_unseen;  // of those, the 200 the core cannot have read
    int requests = 0;
    int unavailable = 0;
    int stalled = 0;
};

// The reconciliation of the emitted alerts, summed up. The outcome columns
// (delivered once or twice, failed, interrupted, missing, in limbo, other) split
// the emitted alerts; a row marked delivered that the tips service never took
// is in none of them and is listed as unexplained.
struct Reconciliation {
    std::size_t emitted = 0;
    std::size_t stored = 0;
    std::size_t delivered_once = 0;
    std::size_t delivered_twice = 0;  // taken two or more times, each extra one behind an unseen reply
    std::size_t failed = 0;           // "delivery_failed"
    std::size_t interrupted = 0;      // "interrupted"
    std::size_t missing = 0;          // no row
    std::size_t limbo = 0;            // a row neither delivered nor failed
    std::size_t other = 0;            // any other mark
    std::size_t unseen_replies = 0;   // tips taken whose 200 the core never read
    std::size_t taken_but_marked_failed = 0;
    std::set<std::string> missing_ids;
    std::vector<std::string> faults;  // alerts stored (or taken) that no outcome explains, one line each
};

std::string table(const Reconciliation& r) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "  emitted          %5zu\n"
                  "  stored           %5zu\n"
                  "  delivered once   %5zu\n"
                  "  delivered twice  %5zu  (tips taken whose reply the core never saw: %zu)\n"
                  "  failed           %5zu\n"
                  "  interrupted      %5zu  (failed or interrupted, yet taken by the tips service: %zu)\n"
                  "  missing          %5zu\n"
                  "  in limbo         %5zu\n"
                  "  other mark       %5zu\n",
                  r.emitted, r.stored, r.delivered_once, r.delivered_twice, r.unseen_replies, r.failed,
                  r.interrupted, r.taken_but_marked_failed, r.missing, r.limbo, r.other);
    return text;
}

// Delivered twice is explained only by a tip whose 200 the core never read: a
// tip taken with its reply read is final, so no alert may have two of those.
Reconciliation reconcile(const std::vector<std::string>& emitted, const std::map<std::string, StoredOutcome>& rows,
                         const TipsRecord& tips) {
    Reconciliation r;
    r.emitted = emitted.size();
    for (const auto& [id, unseen] : tips.taken_unseen) r.unseen_replies += static_cast<std::size_t>(unseen);
    auto count = [](const std::map<std::string, int>& of, const std::string& id) {
        auto at = of.find(id);
        return at == of.end() ? 0 : at->second;
    };
    for (const auto& id : emitted) {
        const int taken = count(tips.taken, id);
        const int read = taken - count(tips.taken_unseen, id);
        if (read > 1) r.faults.push_back(id + ": taken " + std::to_string(read) + " times with the reply read");
        auto row = rows.find(id);
        if (row == rows.end()) {
            ++r.missing;
            r.missing_ids.insert(id);
            continue;
        }
        ++r.stored;
        const StoredOutcome& outcome = row->second;
        const std::string claim = outcome.claim.value_or("none");
        if (outcome.received_se) {
            if (taken == 0) r.faults.push_back(id + ": marked delivered, never taken by the tips service");
            else if (taken == 1) ++r.delivered_once;
            else ++r.delivered_twice;
        } else if (outcome.error == "delivery_failed" || outcome.error == "interrupted") {
            ++(outcome.error == "interrupted" ? r.interrupted : r.failed);
            if (taken > 0) ++r.taken_but_marked_failed;
        } else if (!outcome.error) {
            ++r.limbo;
            r.faults.push_back(id + ": in limbo (claim " + claim + ", taken " + std::to_string(taken) + ")");
        } else {
            ++r.other;
            r.faults.push_back(id + ": marked " + *outcome.error);
        }
    }
    return r;
}

// The log lines of feed sessions: connects, losses, ping time-outs.
std::vector<std::string> session_lines(const std::string& log) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        auto end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.find("[Tipply] Połączono") != std::string::npos ||
            line.find("[Tipply] Utracono") != std::string::npos ||
            line.find("[Tipply] Brak odpowiedzi pong") != std::string::npos)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

std::string joined_lines(const std::vector<std::string>& lines, std::size_t limit = 40) {
    std::string all;
    for (std::size_t i = 0; i < lines.size() && i < limit; ++i) all += "  " + lines[i] + "\n";
    if (lines.size() > limit) all += "  ... and " + std::to_string(lines.size() - limit) + " more\n";
    return all;
}

// Version-4 UUID text from the seeded generator.
std::string seeded_uuid(std::mt19937_64& random) {
    std::array<unsigned char, 16> b{};
    for (auto& byte : b) byte = static_cast<unsigned char>(random());
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string utc_now_text() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A donation whose message carries its id, so the tips service can tell which
// alert each tip belongs to. Made now: recovery at start may treat old alerts
// differently.
json soak_alert(const std::string& id, const std::string& receiver, int n) {
    return {{"id", id},
            {"receiver_id", receiver},
            {"nickname", "Widz " + std::to_string(n)},
            {"message", "Soak " + id},
            {"amount", 500 + n},
            {"commission", nullptr},
            {"test", false},
            {"resent", false},
            {"source", "tipply"},
            {"created_at", utc_now_text()}};
}

class FaultSoakTest : public RelayE2eTest {
protected:
    void feed_command(const std::string& target, const json& body = json::object()) {
        auto reply = http_exchange(feed_port_, "POST", target, body.dump());
        ASSERT_EQ(reply.status, 200) << target << " " << reply.body;
    }

    // Queues alerts at the feed (one every `gap`); "drop" marks the alerts after
    // which the feed drops the connection of their namespace.
    void burst(const std::vector<json>& alerts, std::chrono::milliseconds gap) {
        feed_command("/control/burst", {{"event", "alert"}, {"gap_ms", gap.count()}, {"alerts", alerts}});
    }

    std::optional<FeedState> feed_state() {
        auto reply = http_exchange(feed_port_, "GET", "/control/state");
        if (reply.status != 200) return std::nullopt;
        auto state = json::parse(reply.body);
        FeedState s;
        for (const auto& id : state.at("emitted")) s.emitted.push_back(id.get<std::string>());
        for (const auto& id : state.at("skipped")) s.skipped.push_back(id.get<std::string>());
        s.queued = state.at("queued").get<std::size_t>();
        s.drops = state.at("drops").get<int>();
        for (const auto& [receiver, n] : state.at("joined").items()) s.joined[receiver] = n.get<int>();
        return s;
    }

    // Waits until the feed has sent everything queued.
    void wait_burst_sent(std::chrono::milliseconds limit) {
        ASSERT_TRUE(qvtest::wait_until(
            [&] {
                auto s = feed_state();
                return s && s->queued == 0;
            },
            limit))
            << diagnostics();
    }

    // Waits until every receiver has exactly one client joined at the feed.
    bool wait_all_joined(std::chrono::milliseconds limit) {
        return qvtest::wait_until(
            [&] {
                auto s = feed_state();
                if (!s) return false;
                for (const auto& receiver : receivers())
                    if (s->joined[receiver] != 1) return false;
                return true;
            },
            limit);
    }

    void set_faults(const json& plan) {
        ASSERT_EQ(http_exchange(plain_port_, "POST", "/control/faults", plan.dump()).status, 200);
    }

    std::optional<TipsRecord> tips_record() {
        auto reply = http_exchange(plain_port_, "GET", "/control/accepted");
        if (reply.status != 200) return std::nullopt;
        auto record = json::parse(reply.body);
        TipsRecord t;
        for (const auto& tip : record.at("accepted")) {
            if (!tip.at("id").is_string()) continue;
            auto id = tip.at("id").get<std::string>();
            ++t.taken[id];
            if (tip.at("late").get<bool>()) ++t.taken_unseen[id];
        }
        t.requests = record.at("tips").get<int>();
        t.unavailable = record.at("unavailable").get<int>();
        t.stalled = record.at("stalled").get<int>();
        return t;
    }

    static bool settled(const StoredOutcome& outcome) {
        return outcome.received_se || outcome.error == "delivery_failed" || outcome.error == "interrupted";
    }

    // The bounded wait for the core to settle: until every emitted alert is
    // delivered or failed, or until neither the database nor the tips service
    // has seen anything new for `quiet` (a backlog that no longer moves).
    void settle(const std::vector<std::string>& emitted, std::chrono::milliseconds quiet,
                std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        std::string last;
        auto last_change = Clock::now();
        while (Clock::now() < deadline) {
            auto rows = read_outcomes(db_path());
            auto tips = tips_record();
            std::size_t done = 0;
            if (rows)
                for (const auto& id : emitted)
                    if (auto row = rows->find(id); row != rows->end() && settled(row->second)) ++done;
            if (done == emitted.size()) return;
            std::string now = std::to_string(done) + "/" + std::to_string(rows ? rows->size() : 0) + "/" +
                              std::to_string(tips ? tips->requests : -1);
            if (now != last) {
                last = now;
                last_change = Clock::now();
            } else if (Clock::now() - last_change > quiet) {
                return;
            }
            std::this_thread::sleep_for(250ms);
        }
    }

    bool all_stored(const std::vector<std::string>& ids) {
        auto rows = read_outcomes(db_path());
        if (!rows) return false;
        for (const auto& id : ids)
            if (!rows->count(id)) return false;
        return true;
    }

    // Stops the core, reads the database and the peers' records, prints the
    // table and returns the reconciliation.
    Reconciliation stop_and_reconcile(const std::string& title) {
        auto feed = feed_state();
        auto tips = tips_record();
        core_->signal(SIGINT);
        auto stopped = core_->wait(kStepLimit);
        EXPECT_TRUE(stopped.has_value()) << "still running after Ctrl+C";
        if (stopped) {
            EXPECT_EQ(stopped->exit_code, 0) << diagnostics();
        }
        auto rows = read_outcomes(db_path());
        EXPECT_TRUE(feed && tips && rows) << "a record could not be read\n" << diagnostics();
        if (!feed || !tips || !rows) return {};

        Reconciliation r = reconcile(feed->emitted, *rows, *tips);
        const std::string log = log_text();
        std::cout << "\n" << title << " reconciliation\n"
                  << table(r) << "  skipped by the feed (no client joined): " << feed->skipped.size()
                  << "; connections dropped by the feed: " << feed->drops << "\n"
                  << "  tips requests: " << tips->requests << " (503: " << tips->unavailable
                  << ", stalled: " << tips->stalled << ")\n"
                  << "  sessions lost: " << count_of(log, "[Tipply] Utracono połączenie")
                  << ", of them by ping timeout: " << count_of(log, "Brak odpowiedzi pong") << "\n";
        if (!r.faults.empty()) std::cout << "  unexplained:\n" << joined_lines(r.faults);
        if (!r.missing_ids.empty())
            std::cout << "  missing:\n"
                      << joined_lines(std::vector<std::string>(r.missing_ids.begin(), r.missing_ids.end()), 5);
        std::cout << "  sessions:\n" << joined_lines(session_lines(log), 60);
        if (::testing::Test::HasFailure()) std::cout << "--- feed ---\n" << feed_->out() << feed_->err();
        std::cout << std::flush;
        return r;
    }

    void expect_reconciled(const Reconciliation& r) {
        EXPECT_EQ(r.missing, 0u) << "alerts that reached a joined client were never stored";
        EXPECT_EQ(r.limbo, 0u) << "rows left neither delivered nor failed";
        EXPECT_EQ(r.other, 0u);
        EXPECT_TRUE(r.faults.empty()) << r.faults.size() << " alerts unexplained (listed above)";
        EXPECT_EQ(r.stored, r.emitted);
    }
};

const std::vector<Streamer> kStreamers = {{"anna", "6f0c1e52-8a3d-4b7e-9c21-5d4e3f2a1b01"},
                                          {"bartek", "6f0c1e52-8a3d-4b7e-9c21-5d4e3f2a1b02"},
                                          {"celina", "6f0c1e52-8a3d-4b7e-9c21-5d4e3f2a1b03"}};

// About 300 alerts in bursts while the tips service answers 503 to about a fifth
// of the tips and stalls past the client's time-out on a few, the feed drops the
// connection three times, and the core is killed (SIGKILL) in the middle of a
// burst and started again on the same data directory.
//
// Delivery is one tip after another per relay and a 503 costs at least 0.5 s,
// so the alerts are spread over three streamers (multi-user mode): one relay
// alone would need well over a minute for the retries.
TEST_F(FaultSoakTest, EveryAlertIsStoredAndDeliveredOnceOrMarked) {
    constexpr std::uint64_t kSeed = 20240501;
    constexpr int kBursts = 6;
    constexpr int kBurstSize = 50;
    constexpr auto kGap = 5ms;  // between two alerts of a burst
    constexpr auto kPauseBetweenBursts = 400ms;
    constexpr int kKillBurst = 3;
    // (burst, alert of the burst) after which the feed drops that alert's
    // connection: each streamer's between its two bursts.
    const std::set<std::pair<int, int>> kDrops = {{0, kBurstSize - 1}, {2, kBurstSize - 1}, {4, kBurstSize - 1}};

    StartOptions options;
    options.streamers = kStreamers;
    options.timeout_seconds = "1.5";
    options.retries = 3;
    options.ping_interval_ms = 500;
    options.ping_timeout_ms = 2000;
    ASSERT_NO_FATAL_FAILURE(start(options));
    // The stall (3 s) outlasts the client's time-out (1.5 s) by far.
    const json faults = {{"seed", kSeed}, {"unavailable_ratio", 0.2}, {"stall_every", 50}, {"stall_ms", 3000}};
    ASSERT_NO_FATAL_FAILURE(set_faults(faults));

    std::mt19937_64 random(kSeed);
    std::vector<std::vector<json>> bursts(kBursts);
    for (int b = 0; b < kBursts; ++b)
        for (int i = 0; i < kBurstSize; ++i) {
            const int n = b * kBurstSize + i;
            // Two bursts in a row go to one streamer (a raid): far more than
            // its relay can deliver meanwhile.
            const std::string& receiver = kStreamers[static_cast<std::size_t>(b / 2) % kStreamers.size()].receiver_id;
            bursts[b].push_back(
                {{"receiver", receiver}, {"payload", soak_alert(seeded_uuid(random), receiver, n)},
                 {"drop", kDrops.count({b, i}) > 0}});
        }

    std::optional<std::size_t> emitted_before_kill;
    for (int b = 0; b < kBursts; ++b) {
        ASSERT_NO_FATAL_FAILURE(burst(bursts[b], kGap));
        if (b == kKillBurst) {
            // Halfway through the burst the feed holds the rest back and the tips
            // service stops answering, so the core dies with a tip on the way and
            // its relays far behind. What the feed emitted must be read (and, with
            // the program sound, stored) before the kill: frames a killed process
            // never read are lost outside the program.
            std::size_t before = 0;
            ASSERT_TRUE(qvtest::wait_until(
                [&] {
                    auto s = feed_state();
                    if (s) before = s->emitted.size() + s->skipped.size();
                    return s && before >= static_cast<std::size_t>(b * kBurstSize + kBurstSize / 2);
                },
                kStepLimit))
                << diagnostics();
            ASSERT_NO_FATAL_FAILURE(feed_command("/control/pause"));
            ASSERT_NO_FATAL_FAILURE(set_faults({{"hold", true}}));
            auto paused = feed_state();
            ASSERT_TRUE(paused.has_value());
            const bool stored = qvtest::wait_until([&] { return all_stored(paused->emitted); }, 5s);
            std::cout << "kill after " << paused->emitted.size() << " emitted alerts; all stored before the kill: "
                      << (stored ? "yes" : "no") << std::endl;

            core_->signal(SIGKILL);
            auto result = core_->wait(kStepLimit);
            ASSERT_TRUE(result.has_value()) << "still running after SIGKILL";
            ASSERT_EQ(result->term_signal, SIGKILL);
            emitted_before_kill = paused->emitted.size();
            ASSERT_TRUE(qvtest::wait_until(
                [&] {
                    auto s = feed_state();
                    if (!s) return false;
                    for (const auto& [receiver, n] : s->joined)
                        if (n != 0) return false;
                    return true;
                },
                kStepLimit))
                << "the feed still sees the killed core\n" << diagnostics();

            ASSERT_NO_FATAL_FAILURE(set_faults(faults));
            start_core(options);
            ASSERT_TRUE(wait_all_joined(kStartLimit)) << "the restarted core did not join\n" << diagnostics();
            ASSERT_NO_FATAL_FAILURE(feed_command("/control/resume"));
        }
        ASSERT_NO_FATAL_FAILURE(wait_burst_sent(kStepLimit));
        std::this_thread::sleep_for(kPauseBetweenBursts);
    }
    ASSERT_TRUE(emitted_before_kill.has_value());

    auto feed = feed_state();
    ASSERT_TRUE(feed.has_value());
    settle(feed->emitted, 8s, 90s);
    const Reconciliation r = stop_and_reconcile("Fault soak");
    std::size_t missing_before_kill = 0;
    for (std::size_t i = 0; i < *emitted_before_kill && i < feed->emitted.size(); ++i)
        missing_before_kill += r.missing_ids.count(feed->emitted[i]);
    std::cout << "  missing of the " << *emitted_before_kill << " alerts emitted before the kill: "
              << missing_before_kill << "; of the " << feed->emitted.size() - *emitted_before_kill
              << " after it: " << r.missing - missing_before_kill << std::endl;

    // The run did what it set out to do, or the reconciliation proves nothing.
    EXPECT_GE(r.emitted, 200u) << "too few alerts reached a joined client";
    EXPECT_EQ(feed->drops, static_cast<int>(kDrops.size()));
    auto tips = tips_record();
    ASSERT_TRUE(tips.has_value());
    EXPECT_GT(tips->unavailable, 0);
    EXPECT_GT(tips->stalled, 0);
    expect_reconciled(r);
}

// The tips service stalls (every request held past the client's time-out) while
// 150 alerts arrive, then heals. The feed session must keep reading and
// answering keep-alive however far the relay falls behind: every alert is stored
// as it comes, delivered once the service is back, and no session ends.
TEST_F(FaultSoakTest, StalledTipsServiceNeverEndsTheFeedSession) {
    constexpr std::uint64_t kSeed = 7;
    constexpr int kAlerts = 150;
    constexpr auto kGap = 30ms;
    // The first alert's tries start at 0, 3 and 7 s (time-out 2 s, back-offs 1 s
    // and 2 s; a fourth at 13 s is spare): healing at 6 s lets the third one in.
    constexpr auto kStall = 6s;

    StartOptions options;
    options.timeout_seconds = "2";
    options.retries = 4;
    options.ping_interval_ms = 500;
    options.ping_timeout_ms = 2000;  // a session that stops answering ends after 2.5 s
    ASSERT_NO_FATAL_FAILURE(start(options));

    std::mt19937_64 random(kSeed);
    std::vector<json> alerts;
    for (int n = 0; n < kAlerts; ++n)
        alerts.push_back({{"receiver", kReceiverId}, {"payload", soak_alert(seeded_uuid(random), kReceiverId, n)}});

    ASSERT_NO_FATAL_FAILURE(set_faults({{"hold", true}}));
    const auto stalled_at = Clock::now();
    ASSERT_NO_FATAL_FAILURE(burst(alerts, kGap));
    ASSERT_NO_FATAL_FAILURE(wait_burst_sent(kStepLimit));
    std::this_thread::sleep_until(stalled_at + kStall);
    ASSERT_NO_FATAL_FAILURE(set_faults(json::object()));

    auto feed = feed_state();
    ASSERT_TRUE(feed.has_value());
    settle(feed->emitted, 8s, 60s);
    const Reconciliation r = stop_and_reconcile("Stalled tips service");

    expect_reconciled(r);
    EXPECT_EQ(r.delivered_once, r.emitted) << "every alert is delivered once the service is back";
    EXPECT_TRUE(feed->skipped.empty()) << feed->skipped.size() << " alerts found no joined client";
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "Ping timeout"), 0u) << diagnostics();
    EXPECT_EQ(count_of(log, "[Tipply] Utracono połączenie"), 0u) << diagnostics();
}

}  // namespace
