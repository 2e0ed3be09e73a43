#pragma once
// The feed supervisor: one relay's connection to the Tipply alert feed for as
// long as the program runs, one feed session (feed_session.h) after another with
// a doubling, randomised back-off after failed sessions. A certificate or pin
// failure ends the process with status 7 (net/tls.h); nothing else is reported
// to the caller: failures become WARN log lines and retries (target
// kFeedLogTarget).
//
// Threads and cancellation: spawn the supervisor with `co_spawn` on a strand (e.g.
// `make_strand(ex)`) when its cancellation may be requested from another task; a
// cancelled supervisor drops the session at the point where it waits, closes the
// connection and releases its `AlertSender`.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clients/alert_sender.h"
#include "clients/feed_session.h"

namespace quorvane::clients {

// Runs sessions until the shutdown flag is set, then logs
// "[Tipply] Klient WebSocket zakończył działanie." and returns, dropping `alerts`
// (which releases the relay's handler). After a failed session: a transport
// error whose text shows a certificate or pin failure ends the process with
// status 7 (net::exit_on_tls_interception); otherwise one WARN line and a sleep
// of the back-off (reconnect_min doubling up to reconnect_max, both capped at
// kDurationCap) times jitter_factor. Only a successful session resets the
// back-off. The flag is read before every connection attempt and after every
// failed session, not during the sleep.
boost::asio::awaitable<void> run_feed_supervisor(FeedConfig config, AlertSender alerts, ShutdownFlag shutdown,
                                                 FeedHooks hooks = {});

// The back-off jitter factor 0.85 + 0.3 * U, U taken from the top 52 bits of
// `random` as the fraction of a double in [1, 2), minus 1.
double jitter_factor(std::uint64_t random);

// The WARN line after a failed session: "[Tipply] Utracono połączenie: {text}.
// Ponowna próba za {delay, one decimal} s."
std::string reconnect_warning(const std::string& error_text, std::chrono::nanoseconds delay);

}  // namespace quorvane::clients
