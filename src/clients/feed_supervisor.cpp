/*
 * Keeps one relay's feed connected by calling run_feed_session in a loop until the shutdown flag
 * is set. A session's outcome arrives either as an optional SessionError or as an exception, and
 * every exception except cancellation is turned into a SessionError so the loop goes on. After a
 * failure, the delay is the current back-off scaled by jitter_factor, slept through the hook or a
 * steady timer. The back-off then doubles up to the cap, while a session without error resets it
 * to the minimum and reconnects at once.
 */
#include "clients/feed_supervisor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "net/tls.h"
#include "util/log.h"

namespace quorvane::clients {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kTarget = kFeedLogTarget;

std::uint64_t thread_random_u64() {
    // Each thread seeds its own generator once, on first use, from two 32-bit draws of
    // random_device joined into 64 bits; being thread_local, it needs no lock.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    return generator();
}

awaitable<void> timer_sleep(nanoseconds delay) {
    // The timer is made on the coroutine's own executor, so the sleep stays on the supervisor's
    // strand.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Only operation_aborted counts here; any other system error becomes a failed session.
bool is_cancellation(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

}  // namespace

double jitter_factor(std::uint64_t random) {
    // The top 52 bits as the fraction of a double in [1, 2).
    std::uint64_t bits = (random >> 12) | 0x3FF0000000000000ULL;
    double unit = std::bit_cast<double>(bits) - 1.0;
    // Worked numbers: random 0 gives unit 0 and factor 0.85; with all upper bits set, unit is just
    // under 1 and the factor just under 1.15.
    return 0.85 + 0.3 * unit;
}

std::string reconnect_warning(const std::string& error_text, nanoseconds delay) {
    double seconds = std::chrono::duration<double>(delay).count();
    return fmt::format("[Tipply] Utracono połączenie: {}. Ponowna próba za {:.1f} s.", error_text, seconds);
}

awaitable<void> run_feed_supervisor(FeedConfig config, AlertSender alerts, ShutdownFlag shutdown, FeedHooks hooks) {
    const nanoseconds reconnect_min = cap_duration(config.reconnect_min);
    // The max keeps reconnect_max at or above reconnect_min even when the configured values are
    // reversed.
    const nanoseconds reconnect_max = std::max(reconnect_min, cap_duration(config.reconnect_max));
    nanoseconds backoff = reconnect_min;

    for (;;) {
        if (shutdown && shutdown->load()) break;
        QV_INFO(kTarget, "[Tipply] Łączenie z serwerem alertów ({})...", config.receiver_id);

        std::optional<SessionError> failure;
        try {
            failure = co_await run_feed_session(config, alerts, shutdown, hooks);
        } catch (const boost::system::system_error& e) {
            // Cancellation is rethrown so the supervisor coroutine ends instead of counting it as
            // a failure and retrying.
            if (is_cancellation(e)) throw;
            failure = SessionError{e.what(), {}, false};
        } catch (const std::exception& e) {
            // A fault of ours: the feed must keep running, so it counts as a failed session.
            failure = SessionError{e.what(), {}, false};
        }

        if (!failure) {
            backoff = reconnect_min;
            // Back to the flag check at the top, which ends the loop when the session stopped
            // because of shutdown.
            continue;
        }
        // Checked again so a session that failed during shutdown is neither logged nor followed by
        // a sleep.
        if (shutdown && shutdown->load()) break;
        if (failure->transport) net::exit_on_tls_interception(failure->text, failure->causes);

        double jitter = jitter_factor(hooks.random_u64 ? hooks.random_u64() : thread_random_u64());
        // Example: a back-off of 1 s and a jitter of 0.85 give 850000000 ns, rounded to whole
        // nanoseconds.
        auto delay = nanoseconds(static_cast<std::int64_t>(std::llround(static_cast<double>(backoff.count()) * jitter)));
        QV_WARN(kTarget, "{}", reconnect_warning(failure->text, delay));
        if (hooks.sleep) {
            co_await hooks.sleep(delay);
        } else {
            co_await timer_sleep(delay);
        }
        // With the defaults of 1 s and 30 s, the base delay runs 1, 2, 4, 8, 16, 30, 30 s.
        backoff = std::min(backoff * 2, reconnect_max);
    }
    QV_INFO(kTarget, "[Tipply] Klient WebSocket zakończył działanie.");
}

}  // namespace quorvane::clients
