#include "services/relay.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/alert.h"
#include "net/async_bell.h"
#include "net/strands.h"
#include "platform/desktop.h"
#include "services/rule_actions.h"
#include "storage/pending_write.h"
#include "util/log.h"
#include "util/number.h"
#include "util/text.h"

namespace quorvane::services {
namespace {

namespace asio = boost::asio;

constexpr const char* kTarget = "quorvane::services::relay";

// How often a relay looks again while a re-send of the same alert is in flight.
constexpr std::chrono::milliseconds kResendPoll{100};

using Outcome = ClaimRegistry::Outcome;
using Status = ClaimRegistry::Hold::Status;

using Kind = storage::PendingWrite::Kind;

// Records a claim decided from memory or from reads, for the store to show
// later; a claim that has to wait is journaled before the tip goes out. False
// once the stop has begun: the alert is then not delivered in this run.
bool record_claim(RelayContext& context, const domain::Alert& alert) {
    return context.ledger.writes->write(storage::PendingWrite::about(Kind::claim, alert));
}

// Takes the alert id for this relay: true when it is this relay's to deliver
// (held in the claim registry), false for a real duplicate. Waits while a
// re-send of the id is in flight, and with back-off while the store can tell
// nothing about the id, so the relay's backlog waits too.
asio::awaitable<bool> take_claim(const domain::Alert& alert, RelayContext& context, const std::string& sid) {
    ClaimRegistry& claims = *context.ledger.claims;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto backoff = kFirstRetry;
    bool reported = false;
    for (;;) {
        const auto hold = claims.take(alert.id, ClaimRegistry::Holder::relay);
        if (hold.status == Status::held_by_resend) {
            timer.expires_after(kResendPoll);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        if (hold.status == Status::held_by_relay) co_return false;
        // Known in memory: the store may not show this run's writes yet.
        if (hold.known == Outcome::delivered) {
            claims.finish(alert.id, std::nullopt);
            co_return false;
        }
        bool unrecordable = false;
        if (hold.known == Outcome::released) {
            if (record_claim(context, alert)) co_return true;
            unrecordable = true;
        } else {
            auto decided = context.ledger.writes->decide_now([&] { return context.dedup.claim_alert(alert.id); });
            if (decided && *decided) {
                if (!**decided) claims.finish(alert.id, std::nullopt);
                co_return **decided;
            }
            // The store takes no writes now: decide from what it shows.
            auto peeked = context.dedup.peek_claim(alert.id);
            if (peeked && !*peeked) {
                claims.finish(alert.id, std::nullopt);
                co_return false;
            }
            if (peeked && record_claim(context, alert)) co_return true;
            unrecordable = peeked.has_value();
            if (!peeked && !reported) {
                QV_ERROR(kTarget,
                         "[Storage] Nie można sprawdzić, czy alert {} był już przekazany: {}. Alert czeka, aż baza "
                         "danych znów zadziała.",
                         sid, peeked.error().display());
                reported = true;
            }
        }
        claims.finish(alert.id, std::nullopt);
        // A claim recorded nowhere (the journal full, or the stop begun): the
        // tip is not sent, since nothing would show that it went out.
        if (unrecordable && claims.stopping()) co_return false;
        if (unrecordable && !reported) {
            QV_ERROR(kTarget,
                     "[Storage] Alert {} czeka z wysyłką: jego przejęcia nie można zapisać ani w bazie danych, ani w "
                     "pliku {}.",
                     sid, storage::kWriteJournalFileName);
            reported = true;
        }
        timer.expires_after(backoff);
        co_await timer.async_wait(asio::use_awaitable);
        backoff = std::min(backoff * 2, kLastRetry);
    }
}

// Requests the cancellation of the feed supervisor when the relay ends, however
// it ends (loop left, or the relay task cancelled and unwound). The signal lives
// as long as the supervisor's completion handler holds it, and is only touched on
// the supervisor's strand, because a cancellation signal is not thread-safe.
class SupervisorCancel {
public:
    SupervisorCancel(asio::any_io_executor strand, std::shared_ptr<asio::cancellation_signal> signal)
        : strand_(std::move(strand)), signal_(std::move(signal)) {}
    SupervisorCancel(const SupervisorCancel&) = delete;
    SupervisorCancel& operator=(const SupervisorCancel&) = delete;
    ~SupervisorCancel() {
        try {
            asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
        } catch (...) {
            // Posting fails only when the runtime is going away, which ends the supervisor anyway.
        }
    }

private:
    asio::any_io_executor strand_;
    std::shared_ptr<asio::cancellation_signal> signal_;
};

std::string describe(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "nieznany wyjątek";
    }
}

// The alerts stored and waiting for delivery, in arrival order. It grows while
// the tips service is slow; nothing is ever dropped from it while it is open.
// The intake pushes on the feed session's strand (in the program the relay
// task's own), the delivery pops on the relay task's; closed once either side
// is gone.
class DeliveryBacklog {
public:
    explicit DeliveryBacklog(const asio::any_io_executor& executor) : bell_(executor) {}

    // A delivery waiting on the caller's strand (the relay's, where its feed
    // session runs) starts on this alert inside the call.
    void push(domain::Alert alert) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(alert));
        }
        bell_.ring_now();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        bell_.ring();
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The oldest alert, waiting while there is none; none once closed. One
    // waiter at a time, cancellable.
    asio::awaitable<std::optional<domain::Alert>> pop() {
        for (;;) {
            bool closed = false;
            if (auto alert = try_pop(closed); alert || closed) co_return alert;
            co_await bell_.async_wait(asio::use_awaitable);
        }
    }

private:
    std::optional<domain::Alert> try_pop(bool& closed) {
        std::optional<domain::Alert> alert;
        std::lock_guard lock(mutex_);
        closed = closed_;
        if (closed_ || items_.empty()) return alert;
        alert.emplace(std::move(items_.front()));
        items_.pop_front();
        return alert;
    }

    std::mutex mutex_;                // guards items_ and closed_
    std::list<domain::Alert> items_;  // holds no memory while empty
    bool closed_ = false;
    net::AsyncBell bell_;  // "an alert may be there, or the backlog closed"
};

// Closes the backlog when the relay ends, however it ends, so the intake
// stops taking payloads for it.
class BacklogCloser {
public:
    explicit BacklogCloser(std::shared_ptr<DeliveryBacklog> backlog) : backlog_(std::move(backlog)) {}
    BacklogCloser(const BacklogCloser&) = delete;
    BacklogCloser& operator=(const BacklogCloser&) = delete;
    ~BacklogCloser() { backlog_->close(); }

private:
    std::shared_ptr<DeliveryBacklog> backlog_;
};

// Runs `step`; a fault inside it (a bug, std::bad_alloc) is logged and the loop
// goes on, but the cancellation of the relay task ends it.
template <typename Step>
asio::awaitable<void> guarded(Step step) {
    std::exception_ptr fault;
    try {
        co_await step();
    } catch (...) {
        fault = std::current_exception();
    }
    if (!fault) co_return;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(fault);
    QV_ERROR(kTarget, "[Tipply] Nieoczekiwany błąd obsługi alertu: {}", describe(fault));
}

// What the intake needs of the relay's context, copied for the feed session,
// where it runs beside the delivery; and the payloads taken since the session
// last flushed them.
struct Intake {
    config::RelayConfig config;
    TestAlertsFlag test_alerts;
    std::shared_ptr<WriteBehind> writes;
    std::mutex mutex;                   // guards taken (one session at a time uses it)
    std::vector<nlohmann::json> taken;  // in arrival order, not stored yet
};

}  // namespace

std::vector<domain::Alert> take_in_alerts(const std::vector<nlohmann::json>& payloads,
                                          const config::RelayConfig& config, const TestAlertsFlag& test_alerts,
                                          WriteBehind& writes) {
    struct Taken {
        domain::Alert alert;
        bool skipped;
    };
    std::vector<Taken> valid;
    std::vector<storage::PendingWrite> rows;
    valid.reserve(payloads.size());
    rows.reserve(payloads.size());
    for (const auto& payload : payloads) {
        auto validated = domain::validate_alert(payload, config.receiver_id);
        if (auto* error = std::get_if<domain::AlertValidationError>(&validated)) {
            QV_WARN(kTarget, "[Tipply] Odrzucono niepoprawny alert: {}", domain::fmt_alert_error(*error));
            continue;
        }
        domain::Alert alert = std::get<domain::Alert>(std::move(validated));
        if (config.user_tag) alert.message = util::trimmed(fmt::format("{} #{}", alert.message, *config.user_tag));

        // A skipped test alert's row is stored as skipped only when this alert
        // inserts it: a message of the same id that was stored (and perhaps
        // delivered) earlier keeps its outcome.
        const bool skipped = alert.test && !(test_alerts && test_alerts->load());
        rows.push_back(storage::PendingWrite::message(
            alert, config.user_tag, skipped ? std::optional<std::string>(storage::kTestSkippedError) : std::nullopt));
        valid.push_back(Taken{std::move(alert), skipped});
    }
    // One transaction for the rows of all of them; a write the store cannot
    // take now waits in the write-behind list (and its journal), and the flow
    // goes on either way.
    writes.write_all(std::move(rows));

    std::vector<domain::Alert> to_deliver;
    to_deliver.reserve(valid.size());
    for (auto& taken : valid) {
        if (taken.skipped) {
            QV_INFO(kTarget, "[Tipply] Pominięto alert testowy {}.", domain::short_id(taken.alert.id));
            continue;
        }
        to_deliver.push_back(std::move(taken.alert));
    }
    return to_deliver;
}

namespace {

// The feed's sending end for this relay. Each payload is taken on arrival, on
// the feed session's strand; when the session flushes (once the frames it has
// read are handled), the payloads taken are validated and stored in one
// transaction, and their alerts join the backlog, which wakes the delivery if
// it waits. A burst is so stored in few transactions, while a single alert is
// stored as soon as its frame is handled. False once the relay is gone (what
// was taken before is still stored); a fault (a bug, std::bad_alloc) is logged
// and the feed goes on.
clients::AlertSender intake_sender(const RelayContext& context, std::shared_ptr<DeliveryBacklog> backlog) {
    auto intake = std::make_shared<Intake>();
    intake->config = context.config;
    intake->test_alerts = context.test_alerts;
    intake->writes = context.ledger.writes;
    auto take = [intake, backlog](nlohmann::json payload) {
        if (backlog->closed()) return false;
        std::lock_guard lock(intake->mutex);
        intake->taken.push_back(std::move(payload));
        return true;
    };
    auto flush = [intake, backlog]() noexcept {
        try {
            std::vector<nlohmann::json> payloads;
            {
                std::lock_guard lock(intake->mutex);
                payloads.swap(intake->taken);
            }
            if (payloads.empty()) return;
            for (auto& alert : take_in_alerts(payloads, intake->config, intake->test_alerts, *intake->writes))
                backlog->push(std::move(alert));
        } catch (...) {
            QV_ERROR(kTarget, "[Tipply] Nieoczekiwany błąd obsługi alertu: {}", describe(std::current_exception()));
        }
    };
    return clients::AlertSender(clients::AlertSender::Handler(std::move(take)),
                                clients::AlertSender::Flush(std::move(flush)));
}

asio::awaitable<void> delivery_loop(RelayContext& context, const clients::ShutdownFlag& shutdown,
                                    DeliveryBacklog& backlog) {
    for (;;) {
        if (shutdown && shutdown->load()) co_return;
        std::optional<domain::Alert> alert = co_await backlog.pop();
        if (!alert) co_return;
        auto step = [&]() -> asio::awaitable<void> { co_await deliver_alert(std::move(*alert), context); };
        co_await guarded(std::move(step));
    }
}

}  // namespace

asio::awaitable<void> deliver_alert(domain::Alert alert, RelayContext& context) {
    const std::string sid = domain::short_id(alert.id);
    WriteBehind& writes = *context.ledger.writes;

    if (!co_await take_claim(alert, context, sid)) {
        if (!context.ledger.claims->stopping()) QV_INFO(kTarget, "[Tipply] Pominięto duplikat alertu {}.", sid);
        co_return;
    }
    HeldClaim held(*context.ledger.claims, alert.id);

    QV_INFO(kTarget, "[Tipply] Nowy alert {}: {} PLN{}.", sid, util::zloty_text(alert.amount),
            alert.resent ? " (ponowiony)" : "");

    std::string fingerprint = domain::build_fingerprint(alert);
    if (context.config.duplicate_lock) {
        // This run's last delivery is in memory; before the first one, the store's.
        std::optional<std::string> last = context.ledger.claims->last_fingerprint();
        if (!last) {
            if (auto stored = context.dedup.last_delivered_fingerprint(); stored && *stored) last = **stored;
        }
        if (last && *last == fingerprint) {
            QV_WARN(kTarget,
                    "[Tipply] Zablokowano powtórzony donate {} (ten sam nick, kwota i treść). Ta sama wpłata "
                    "przejdzie dopiero po innej wpłacie.",
                    sid);
            writes.write(storage::PendingWrite::about(Kind::duplicate_locked, alert));
            held.finish(Outcome::delivered);
            co_return;
        }
    }

    std::optional<std::string> email;
    if (context.tipply_email) {
        clients::EmailRecorder record_email = [writes = context.ledger.writes,
                                               email_write = storage::PendingWrite::about(Kind::email, alert)](
                                                  const std::string& address) {
            storage::PendingWrite write = email_write;
            write.text = address;
            writes->write(std::move(write));
        };
        email = co_await clients::lookup_donor_email(context.tipply_email, alert, std::move(record_email));
    }

    // A stop that began meanwhile sends no more tips: the claim is released,
    // and the next start delivers the alert.
    if (!context.ledger.claims->begin_tip(alert.id)) {
        writes.write(storage::PendingWrite::about(Kind::release, alert));
        co_return;
    }
    auto outcome = co_await clients::send_tip(context.streamelements, alert, email);
    if (outcome) {
        writes.write(storage::PendingWrite::about(Kind::delivered, alert, fingerprint));
        context.ledger.claims->set_last_fingerprint(std::move(fingerprint));
        held.finish(Outcome::delivered);
        QV_INFO(kTarget, "[StreamElements] Alert {} został przekazany.", sid);
        platform::notify_desktop(context.notifications, "Nowa wiadomość Tipply",
                                 fmt::format("od {}", alert.short_nickname));
    } else {
        writes.write(storage::PendingWrite::about(Kind::failed, alert, std::string(storage::kDeliveryFailedError)));
        held.finish(Outcome::released);
        QV_ERROR(kTarget, "[StreamElements] Nie przekazano alertu {}: {}", sid, outcome.error().display_text());
        platform::notify_desktop(context.notifications, "Błąd Quorvane", fmt::format("Nie przekazano alertu {}", sid));
    }

    // Rules follow every delivery attempt, successful or not, and never one that
    // stopped earlier.
    fire_rule_actions(co_await asio::this_coro::executor, storage::rules_snapshot(context.rules), alert);
}

asio::awaitable<void> run_relay(RelayContext context, clients::ShutdownFlag shutdown) {
    auto executor = co_await asio::this_coro::executor;
    auto backlog = std::make_shared<DeliveryBacklog>(executor);
    for (auto& alert : context.recovered) backlog->push(std::move(alert));
    context.recovered.clear();
    BacklogCloser close_backlog(backlog);

    clients::FeedConfig feed{context.config.receiver_id, context.config.websocket_url, context.config.reconnect_min,
                             context.config.reconnect_max};
    // The feed supervisor and its sessions run on this task's strand (a strand
    // of their own when the task runs on none): an alert goes from the frame
    // that brings it to its delivery without leaving it.
    auto supervisor_strand = net::strand_for(executor);
    auto supervisor_signal = std::make_shared<asio::cancellation_signal>();
    clients::FeedHooks feed_hooks;
    feed_hooks.trust = context.feed_trust;
    // The supervisor ends only at a stop, or when cancelled: the delivery then
    // ends too.
    auto on_feed_end = [keep = supervisor_signal, backlog](std::exception_ptr) { backlog->close(); };
    asio::co_spawn(supervisor_strand,
                   clients::run_feed_supervisor(std::move(feed), intake_sender(context, backlog), shutdown,
                                                std::move(feed_hooks)),
                   asio::bind_cancellation_slot(supervisor_signal->slot(), std::move(on_feed_end)));
    SupervisorCancel cancel_supervisor(supervisor_strand, supervisor_signal);

    co_await delivery_loop(context, shutdown, *backlog);
}

}  // namespace quorvane::services
