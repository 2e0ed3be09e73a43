#pragma once
// The Tipply alert feed client: one live WebSocket connection per relay, speaking
// Engine.IO v3 with Socket.IO inside (protocol/engineio3), kept alive with
// Engine.IO pings, connected to the receiver's namespace "/<receiver_id>", handing
// the payload of every "alert" and "donation" event of that namespace to the relay
// through its `AlertChannel`.
//
// `run_feed_supervisor` runs one `run_feed_session` after another for as long as
// the program runs, with a doubling, randomised back-off after failed sessions. A
// certificate or pin failure ends the process with status 7 (net/tls.h); nothing
// else is reported to the caller: failures become WARN log lines and retries
// (target quorvane::clients::tipply_ws).
//
// Threads and cancellation: spawn the supervisor with `co_spawn` on a strand (e.g.
// `make_strand(ex)`) when its cancellation may be requested from another task; a
// cancelled supervisor drops the session at the point where it waits, closes the
// connection and releases its `AlertSender`. Each session (connection, reader,
// writer, keep-alive) runs on one strand: the caller's own when it runs on one
// (a relay's, so a frame's alert reaches the relay without a hop to another
// strand), else a new one, so the caller's executor may be multi-threaded. The
// `AlertChannel` ends may be used from any thread.
//
// Headers of Asio/Beast stay out of this file apart from `awaitable` and the
// executor type; the implementation lives in tipply_ws.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/tls.h"

namespace quorvane::clients {

// The stop flag of the program: set once by the Ctrl+C task, never reset; read
// here without a lock. Passed around as a shared handle.
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// ---------------------------------------------------------------------------
// AlertChannel: the queue of raw alert payloads from one feed supervisor (its
// only sender) to one relay (its only receiver).
//
// Handing a payload on never waits: the channel has no capacity limit, so a
// relay that falls behind (a slow tips service) can never hold up the feed
// session, which must keep reading and answering pings whatever the relay does.
// The relay stores each payload as soon as it takes it, so the channel stays
// short in practice.
//
// A sending end may instead be made with a handler: each payload then goes
// straight to it, on the feed session's strand, as the frame is handled, with
// no queue and no hop to the receiving task (the relay stores each alert so,
// on arrival). The handler must not wait; it may block briefly.
//
// `make_alert_channel` gives the two ends; each is move-only and may live on any
// thread / executor. Dropping (or closing) the sending end closes the channel for
// the receiver once the payloads already queued are taken; dropping the receiving
// end makes every later `send` report a closed channel. `receive` is awaitable
// and cancellable (terminal cancellation of the awaiting task); a cancelled
// `receive` takes nothing.
// ---------------------------------------------------------------------------
struct AlertQueue;  // shared state of both ends (tipply_ws.cpp)

class AlertSender {
public:
    // Takes one payload; false when it wants no more (the session then ends).
    using Handler = std::function<bool(nlohmann::json)>;

    explicit AlertSender(std::shared_ptr<AlertQueue> queue);
    explicit AlertSender(Handler handler);
    AlertSender(AlertSender&&) noexcept;
    AlertSender& operator=(AlertSender&&) noexcept;
    AlertSender(const AlertSender&) = delete;
    AlertSender& operator=(const AlertSender&) = delete;
    ~AlertSender();  // closes the sending side

    // Never waits. False when the receiving end is gone (the payload is
    // dropped), or what the handler returns.
    bool send(nlohmann::json payload);
    // No more payloads; the receiver drains what is queued, then sees the end.
    // A handler is dropped.
    void close();

private:
    std::shared_ptr<AlertQueue> queue_;
    Handler handler_;
};

class AlertReceiver {
public:
    explicit AlertReceiver(std::shared_ptr<AlertQueue> queue);
    AlertReceiver(AlertReceiver&&) noexcept;
    AlertReceiver& operator=(AlertReceiver&&) noexcept;
    AlertReceiver(const AlertReceiver&) = delete;
    AlertReceiver& operator=(const AlertReceiver&) = delete;
    ~AlertReceiver();  // closes the receiving side, dropping what is queued

    // The next payload, waiting while the channel is empty; none once the
    // sending end is gone and every queued payload was taken.
    boost::asio::awaitable<std::optional<nlohmann::json>> receive();
    // Stops taking payloads: queued ones are dropped, senders see the end.
    void close();

private:
    std::shared_ptr<AlertQueue> queue_;
};

struct AlertChannelEnds {
    AlertSender sender;
    AlertReceiver receiver;
};

// `executor` only serves the channel's internal wake-ups; any executor will do.
AlertChannelEnds make_alert_channel(boost::asio::any_io_executor executor);

// ---------------------------------------------------------------------------
// Feed settings and seams
// ---------------------------------------------------------------------------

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
// Bounded queues of one session: outgoing texts for the writer task, and pong
// notifications between packet handling and the keep-alive (a full one drops).
inline constexpr std::size_t kWriterQueueCapacity = 32;
inline constexpr std::size_t kPongQueueCapacity = 16;

// ---------------------------------------------------------------------------
// Sessions and the supervisor
// ---------------------------------------------------------------------------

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
// only when the shutdown flag was found set or the AlertChannel's receiver is
// gone; every other end is an error with its exact display text, e.g.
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

// Runs sessions until the shutdown flag is set, then logs
// "[Tipply] Klient WebSocket zakończył działanie." and returns, dropping `alerts`
// (which closes the channel for the relay). After a failed session: a transport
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
