#pragma once
// One feed session: a live WebSocket connection to the Tipply alert feed,
// speaking Engine.IO v3 with Socket.IO inside (protocol/engineio3), kept alive
// with Engine.IO pings, connected to the receiver's namespace "/<receiver_id>",
// handing the payload of every "alert" and "donation" event of that namespace on
// through an `AlertSender`. Also the feed settings and test seams that the
// supervisor (feed_supervisor.h) shares.
//
// Threads: the session (connection, reader, writer, keep-alive) runs on one
// strand: the caller's own when it runs on one (a relay's, so a frame's alert
// reaches the relay without a hop to another strand), else a new one, so the
// caller's executor may be multi-threaded.
//
// Headers of Asio/Beast stay out of this file apart from `awaitable`; the
// WebSocket code lives in feed_session.cpp alone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clients/alert_sender.h"
#include "net/tls.h"

namespace quorvane::clients {

// The stop flag of the program: set once by the Ctrl+C task, never reset; read
// here without a lock. Passed around as a shared handle.
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// The log target of the feed's lines, the session's as the supervisor's.
inline constexpr std::string_view kFeedLogTarget = "quorvane::clients::tipply_ws";

// The feed settings of one relay, copied from its RelayConfig by the relay.
struct FeedConfig {
    std::string receiver_id;    // the relay's Tipply receiver id (UUID text)
    std::string websocket_url;  // the feed address ("ws://" or "wss://"); never empty
    std::chrono::nanoseconds reconnect_min{std::chrono::seconds(1)};   // first back-off, >= 0.1 s
    std::chrono::nanoseconds reconnect_max{std::chrono::seconds(30)};  // largest back-off, >= reconnect_min
};

// Time limits of one session besides the keep-alive (see run_feed_session).
inline constexpr std::chrono::seconds kConnectLimit{30};
inline constexpr std::chrono::seconds kOpenPacketLimit{60};

// Test seams. Every member left as it is takes the production behaviour.
struct FeedHooks {
    // A random 64-bit number for the back-off jitter (default: the thread's
    // generator).
    std::function<std::uint64_t()> random_u64;
    // The back-off sleep (default: a steady timer on the supervisor's executor).
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
    // What wss:// connections trust (default: net::builtin_trust_policy()).
    std::optional<net::TrustPolicy> trust;
    // TCP connect + TLS handshake + WebSocket handshake, and the wait for the
    // Engine.IO open packet after the handshake.
    // Shorter values only; longer ones are cut to the production limits.
    std::chrono::nanoseconds connect_limit = kConnectLimit;
    std::chrono::nanoseconds open_packet_limit = kOpenPacketLimit;
};

// Connection attempts (name resolution, TCP, TLS and WebSocket handshake) of all
// feed sessions of the process in flight at once; more wait their turn. Many
// relays starting together would otherwise overflow the server's accept queue.
inline constexpr std::size_t kConnectAttemptsInFlight = 64;

// Every configured or server-sent duration is capped at this before use.
inline constexpr std::chrono::seconds kDurationCap{1000000};
// `d` within [0, kDurationCap].
inline std::chrono::nanoseconds cap_duration(std::chrono::nanoseconds d) {
    return std::clamp<std::chrono::nanoseconds>(d, std::chrono::nanoseconds::zero(), kDurationCap);
}

// Bounded queues of one session: outgoing texts for the writer task, and pong
// notifications between packet handling and the keep-alive (a full one drops).
inline constexpr std::size_t kWriterQueueCapacity = 32;
inline constexpr std::size_t kPongQueueCapacity = 16;

// Why a session ended. `text` is the display text; `causes` the display texts of
// the error's chain of causes, nearest first. `transport` is true only for
// errors of the connection itself (address, name resolution, TCP, TLS, WebSocket
// handshake and read): only those are checked for a certificate failure. Texts
// carrying server-supplied content (a namespace error message) never are.
struct SessionError {
    std::string text;
    std::vector<std::string> causes;
    bool transport = false;
};

// One connection to the feed, from the connect to its end. Returns none (success)
// only when the shutdown flag was found set or `alerts` wants no more payloads
// (its handler said false, or it is closed); every other end is an error with its exact display text, e.g.
// "Strumień WebSocket został zamknięty", "Połączenie zamknięte przez serwer",
// "Serwer zamknął sesję Engine.IO", "Serwer odłączył namespace",
// "Błąd namespace: {message}", "Ping timeout", "Błąd wysyłania pingu".
// Connect (TCP, TLS and WebSocket handshake) is limited to kConnectLimit and the
// wait for the Engine.IO open packet to kOpenPacketLimit ("Przekroczono czas
// oczekiwania na pakiet otwarcia Engine.IO"); name resolution has no own limit.
// Never ends the process; the supervisor reacts to certificate failures.
boost::asio::awaitable<std::optional<SessionError>> run_feed_session(const FeedConfig& config, AlertSender& alerts,
                                                                     const ShutdownFlag& shutdown,
                                                                     const FeedHooks& hooks = {});

}  // namespace quorvane::clients
