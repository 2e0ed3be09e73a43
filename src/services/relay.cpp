#include "services/relay.h"

#include <list>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/alert.h"
#include "net/async_bell.h"
#include "net/strands.h"
#include "platform/desktop.h"
#include "services/rule_actions.h"
#include "util/log.h"
#include "util/number.h"
#include "util/text.h"

namespace quorvane::services {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kTarget = "quorvane::services::relay";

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
// the tips service is slow; nothing is ever dropped from it. Used only on the
// relay task's executor (a strand): the intake pushes, the delivery pops.
class DeliveryBacklog {
public:
    explicit DeliveryBacklog(const asio::any_io_executor& executor) : bell_(executor) {}

    void push(domain::Alert alert) {
        items_.push_back(std::move(alert));
        bell_.ring();
    }

    // The oldest alert, waiting while there is none. Cancellable.
    asio::awaitable<domain::Alert> pop() {
        while (items_.empty()) co_await bell_.async_wait(asio::use_awaitable);
        domain::Alert alert = std::move(items_.front());
        items_.pop_front();
        co_return alert;
    }

private:
    std::list<domain::Alert> items_;  // holds no memory while empty
    net::AsyncBell bell_;             // "an alert may be there"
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

asio::awaitable<void> take_in_loop(clients::AlertReceiver& receiver, RelayContext& context,
                                   const clients::ShutdownFlag& shutdown, DeliveryBacklog& backlog) {
    for (;;) {
        if (shutdown && shutdown->load()) co_return;
        auto payload = co_await receiver.receive();
        if (!payload) co_return;
        auto step = [&]() -> asio::awaitable<void> {
            if (auto alert = take_in_alert(*payload, context)) backlog.push(std::move(*alert));
            co_return;
        };
        co_await guarded(std::move(step));
    }
}

asio::awaitable<void> delivery_loop(RelayContext& context, DeliveryBacklog& backlog) {
    for (;;) {
        domain::Alert alert = co_await backlog.pop();
        auto step = [&]() -> asio::awaitable<void> { co_await deliver_alert(std::move(alert), context); };
        co_await guarded(std::move(step));
    }
}

}  // namespace

std::optional<domain::Alert> take_in_alert(const nlohmann::json& payload, RelayContext& context) {
    auto validated = domain::validate_alert(payload, context.config.receiver_id);
    if (auto* error = std::get_if<domain::AlertValidationError>(&validated)) {
        QV_WARN(kTarget, "[Tipply] Odrzucono niepoprawny alert: {}", domain::fmt_alert_error(*error));
        return std::nullopt;
    }
    domain::Alert alert = std::get<domain::Alert>(std::move(validated));

    if (context.config.user_tag)
        alert.message = util::trimmed(fmt::format("{} #{}", alert.message, *context.config.user_tag));

    // Store failures other than the claim's change nothing in the flow.
    auto inserted = context.messages.insert_message(alert, context.config.user_tag);

    if (alert.test && !(context.test_alerts && context.test_alerts->load())) {
        // Only a row this alert inserted is marked: a message of the same id that
        // was stored (and perhaps delivered) earlier keeps its outcome.
        if (inserted && *inserted > 0) (void)context.messages.mark_message_failed(alert.id, "test_skipped");
        QV_INFO(kTarget, "[Tipply] Pominięto alert testowy {}.", domain::short_id(alert.id));
        return std::nullopt;
    }
    return alert;
}

asio::awaitable<void> deliver_alert(domain::Alert alert, RelayContext& context) {
    const std::string sid = domain::short_id(alert.id);

    bool claimed = false;
    if (auto claim = context.dedup.claim_alert(alert.id); claim) {
        claimed = *claim;
    } else {
        // The stored row keeps no claim, so the next start delivers it.
        QV_ERROR(kTarget, "[Storage] Błąd claim alertu {}: {}", sid, claim.error().display());
        platform::notify_desktop(context.notifications, "Błąd Quorvane", fmt::format("Nie przekazano alertu {}", sid));
    }
    if (!claimed) {
        QV_INFO(kTarget, "[Tipply] Pominięto duplikat alertu {}.", sid);
        co_return;
    }

    QV_INFO(kTarget, "[Tipply] Nowy alert {}: {} PLN{}.", sid, util::zloty_text(alert.amount),
            alert.resent ? " (ponowiony)" : "");

    std::string fingerprint = domain::build_fingerprint(alert);
    if (context.config.duplicate_lock) {
        auto last = context.dedup.last_delivered_fingerprint();
        if (last && *last && **last == fingerprint) {
            QV_WARN(kTarget,
                    "[Tipply] Zablokowano powtórzony donate {} (ten sam nick, kwota i treść). Ta sama wpłata "
                    "przejdzie dopiero po innej wpłacie.",
                    sid);
            (void)context.dedup.mark_delivered(alert.id, std::nullopt);
            (void)context.messages.mark_message_failed(alert.id, "duplicate_locked");
            co_return;
        }
    }

    std::optional<std::string> email;
    if (context.tipply_email) email = co_await clients::lookup_donor_email(context.tipply_email, alert, context.messages);

    auto outcome = co_await clients::send_tip(context.streamelements, alert, email);
    if (outcome) {
        (void)context.dedup.mark_delivered(alert.id, std::move(fingerprint));
        (void)context.messages.mark_message_sent(alert.id);
        QV_INFO(kTarget, "[StreamElements] Alert {} został przekazany.", sid);
        platform::notify_desktop(context.notifications, "Nowa wiadomość Tipply",
                                 fmt::format("od {}", alert.short_nickname));
    } else {
        (void)context.dedup.release_claim(alert.id);
        (void)context.messages.mark_message_failed(alert.id, "delivery_failed");
        QV_ERROR(kTarget, "[StreamElements] Nie przekazano alertu {}: {}", sid, outcome.error().display_text());
        platform::notify_desktop(context.notifications, "Błąd Quorvane", fmt::format("Nie przekazano alertu {}", sid));
    }

    // Rules follow every delivery attempt, successful or not, and never one that
    // stopped earlier.
    fire_rule_actions(co_await asio::this_coro::executor, storage::rules_snapshot(context.rules), alert);
}

asio::awaitable<void> handle_alert(nlohmann::json payload, RelayContext& context) {
    if (auto alert = take_in_alert(payload, context)) co_await deliver_alert(std::move(*alert), context);
}

asio::awaitable<void> run_relay(RelayContext context, clients::ShutdownFlag shutdown) {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = clients::make_alert_channel(executor);

    clients::FeedConfig feed{context.config.receiver_id, context.config.websocket_url, context.config.reconnect_min,
                             context.config.reconnect_max};
    auto supervisor_strand = net::new_strand(executor);
    auto supervisor_signal = std::make_shared<asio::cancellation_signal>();
    clients::FeedHooks feed_hooks;
    feed_hooks.trust = context.feed_trust;
    asio::co_spawn(supervisor_strand,
                   clients::run_feed_supervisor(std::move(feed), std::move(sender), shutdown, std::move(feed_hooks)),
                   asio::bind_cancellation_slot(supervisor_signal->slot(),
                                                [keep = supervisor_signal](std::exception_ptr) {}));
    SupervisorCancel cancel_supervisor(supervisor_strand, supervisor_signal);

    DeliveryBacklog backlog(executor);
    for (auto& alert : context.recovered) backlog.push(std::move(alert));
    context.recovered.clear();

    // Whichever loop ends first ends the other: the intake at a stop or when the
    // feed is gone, the delivery never on its own.
    co_await (take_in_loop(receiver, context, shutdown, backlog) || delivery_loop(context, backlog));
}

}  // namespace quorvane::services
