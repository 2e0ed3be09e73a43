#pragma once
// What the relay tests share: a runtime on two threads, the real stores on a
// temporary database, a fake StreamElements server and a recording rule target
// on 127.0.0.1, and payload builders.

#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/streamelements.h"
#include "config/settings.h"
#include "net/tls.h"
#include "services/fake_http_server.h"
#include "services/fake_notification_bus.h"
#include "services/relay.h"
#include "storage/write_journal.h"
#include "storage/deduplication.h"
#include "storage/messages.h"
#include "storage/rules.h"
#include "storage/sqlite.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/uuid.h"

namespace relaytest {

namespace asio = boost::asio;
using nlohmann::json;
using qvtest::LogCapture;
using qvtest::LogLine;

// An io_context run by two threads until destruction; work left on it then
// (detached rule requests) is dropped.
class Runtime {
public:
    Runtime() : guard_(asio::make_work_guard(ioc_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return ioc_; }

    // Runs one coroutine to its end (bounded wait).
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto future = asio::co_spawn(ioc_, std::move(task), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " s";
            std::abort();  // the frame still references the caller's objects
        }
        return future.get();
    }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

struct Donation {
    std::string id = quorvane::util::random_uuid_text();
    std::string nickname = "Jan";
    std::string message = "Dzięki";
    std::int64_t amount = 1234;
    bool test = false;
    bool resent = false;
};

inline json payload_of(const std::string& receiver, const Donation& d) {
    return json{{"receiver_id", receiver}, {"id", d.id},       {"amount", d.amount}, {"nickname", d.nickname},
                {"message", d.message},    {"test", d.test}, {"resent", d.resent}};
}

// A rule that fires for messages containing `token` and POSTs "{}" to the target.
inline quorvane::storage::Rule hook_rule(const FakeHttpServer& target, const std::string& token) {
    quorvane::storage::Rule rule;
    rule.id = quorvane::util::random_uuid_text();
    rule.name = token;
    rule.condition = {"contains", "", token, std::nullopt, std::nullopt};
    rule.action = {"POST", target.base_url() + "/hook/" + token, "json", "{}"};
    return rule;
}

// One payload as its relay takes it: the intake (as the relay's AlertSender runs
// it on the feed session's strand), then the delivery of the alert it gives (as
// the relay's delivery runs it).
inline asio::awaitable<void> take_in_and_deliver(json payload, quorvane::services::RelayContext& ctx) {
    auto alerts = quorvane::services::take_in_alerts({payload}, ctx.config, ctx.test_alerts, *ctx.ledger.writes);
    for (auto& alert : alerts) co_await quorvane::services::deliver_alert(std::move(alert), ctx);
}

struct DedupRow {
    std::string state;
    std::optional<std::string> fingerprint;
};

class RelayHarness {
public:
    RelayHarness()
        : dedup(quorvane::storage::open_dedup_store(dir.path()).value()),
          messages(quorvane::storage::open_message_store(dir.path() / quorvane::storage::kDatabaseFileName).value()),
          rules(quorvane::storage::make_rule_store(dir.path() / "macros.json", {})) {
        notifications = FakeNotificationBus::instance().available();
        ledger = quorvane::services::make_delivery_ledger(notifications, messages, open_journal());
        (void)LogCapture::instance();
    }

    std::filesystem::path journal_path() const { return quorvane::storage::write_journal_path(dir.path()); }
    std::unique_ptr<quorvane::storage::WriteJournal> open_journal(
        std::size_t reserve = quorvane::storage::kJournalReserve,
        std::size_t size_limit = std::numeric_limits<std::size_t>::max()) const {
        return quorvane::storage::WriteJournal::open(journal_path(), reserve, size_limit).value();
    }
    // A new start's ledger over the same stores: the old one (its retry thread
    // and journal) is gone first, as with a stopped process, then the journal
    // is read again.
    void restart_ledger(std::size_t reserve = quorvane::storage::kJournalReserve,
                        std::size_t size_limit = std::numeric_limits<std::size_t>::max()) {
        ledger = {};
        ledger = quorvane::services::make_delivery_ledger(notifications, messages, open_journal(reserve, size_limit));
    }
    // The writes the journal holds now, as a start would read them.
    std::vector<quorvane::storage::PendingWrite> journaled() const { return open_journal()->take_left_behind(); }

    // A relay context for `receiver` over the shared stores, the rule store and
    // the fake StreamElements server.
    quorvane::services::RelayContext context(const std::string& receiver, bool duplicate_lock = true,
                                             std::optional<std::string> user_tag = std::nullopt) {
        quorvane::config::RelayConfig config;
        config.receiver_id = receiver;
        config.websocket_url = "ws://127.0.0.1:9/";
        config.duplicate_lock = duplicate_lock;
        config.se_channel_id = "kanal";
        config.se_jwt_token = "token";
        config.fallback_email = "alerts@box.pl";
        config.retries = 1;
        config.user_tag = user_tag;
        auto client = quorvane::clients::new_streamelements_client(
            config.se_channel_id, config.se_jwt_token, config.fallback_email, std::chrono::seconds(10), 1,
            quorvane::net::Endpoint{se.base_url(), "127.0.0.1", std::nullopt}, quorvane::net::builtin_trust_policy());
        return quorvane::services::RelayContext{std::move(config), rules,         dedup,
                                                std::move(client), std::nullopt, test_alerts, notifications,
                                                {},                ledger,        std::nullopt};
    }

    void handle(const json& payload, quorvane::services::RelayContext& ctx) {
        runtime.run(take_in_and_deliver(payload, ctx));
    }

    std::optional<quorvane::storage::MessageRecord> row(const std::string& id) {
        return messages.get_message(id).value();
    }

    std::optional<DedupRow> dedup_row(const std::string& id) {
        auto conn = quorvane::storage::Connection::open(dir.path() / quorvane::storage::kDatabaseFileName).value();
        auto stmt = conn.prepare("SELECT state, donation_fingerprint FROM delivered_alerts WHERE alert_id = ?1").value();
        (void)stmt.bind(1, std::string_view(id));
        if (!stmt.step().value()) return std::nullopt;
        DedupRow row{stmt.column_text(0), std::nullopt};
        if (stmt.column_type(1) != quorvane::storage::ColumnType::null) row.fingerprint = stmt.column_text(1);
        return row;
    }

    // Tips that reached the fake StreamElements server, as parsed bodies.
    std::vector<json> tips() const {
        std::vector<json> out;
        for (const auto& r : se.requests()) out.push_back(json::parse(r.body));
        return out;
    }

    std::size_t hook_hits(const std::string& token) const {
        std::size_t n = 0;
        for (const auto& r : hooks.requests())
            if (r.target == "/hook/" + token) ++n;
        return n;
    }

    qvtest::TempDir dir;
    quorvane::storage::DedupStore dedup;
    quorvane::storage::MessageStore messages;
    quorvane::storage::RuleStore rules;
    quorvane::services::TestAlertsFlag test_alerts = quorvane::services::make_test_alerts_flag(false);
    bool notifications = false;
    // The process's ledger: shared by every context of this harness, as the relays of one run share it.
    quorvane::services::DeliveryLedger ledger;
    FakeHttpServer se;
    FakeHttpServer hooks;
    Runtime runtime;  // last: its threads end before the servers and stores go
};

// The relay's own non-DEBUG lines that name `sid`, as "LEVEL message".
inline std::vector<std::string> relay_lines_about(const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& line : LogCapture::instance().lines()) {
        if (line.level == "DEBUG") continue;
        if (line.message.find(sid) == std::string::npos) continue;
        if (line.message.rfind("[Tipply] ", 0) != 0 && line.message.rfind("[StreamElements] ", 0) != 0 &&
            line.message.rfind("[Storage] ", 0) != 0)
            continue;
        out.push_back(line.level + " " + line.message);
    }
    return out;
}

}  // namespace relaytest
