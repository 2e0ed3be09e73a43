#pragma once
// The StreamElements tips client: turns one `Alert` into an imported tip and
// POSTs it to the channel's tips endpoint, retrying temporary failures.
//
// A `StreamElementsClient` is a small value; copies share one HTTP client (built
// once with the default headers, the time limit and the pinned TLS configuration
// of the StreamElements API host) and with it its kept-alive connections. It is
// never changed after construction, so any number of tasks may call `send_tip`
// on copies of it at the same time. The TLS configuration is taken at the first
// connection (net::LazyTlsConfig), so making a client never waits for the root
// certificates; one that cannot be built ends the process with status 8 there.
//
// `send_tip` returns success or a `StreamElementsError` whose display text is
// what callers log, notify or reply with. A request that fails on a certificate
// or pin problem ends the process with status 7 (net/tls.h) instead.
//
// Retries: at most `retries` attempts (0 counts as 1); a request error and the
// statuses 429 and 500-599 are retried after 1, 2, 4, 8, 8... s, or after the
// server's "retry-after" (seconds, clamped to 0.5..60; NaN counts as missing).
// Every failed attempt that another attempt follows logs one WARN line. An
// attempt is one POST: one over a kept-alive connection that the server has
// closed fails as that attempt (the HTTP client never re-sends by itself).
//
// A client with a `home` on another io_context than the caller's sends from
// there; the caller waits for it.
//
// Cancelling the calling task ends the call by an exception
// (operation_aborted) when the request had no complete answer yet, or during a
// wait between attempts; such a tip is neither a success nor a failure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "domain/alert.h"
#include "net/http_client.h"
#include "net/tls.h"

namespace quorvane::clients {

// Why a tip was not delivered. Display texts:
//   Rejected        "StreamElements odrzuciło żądanie (HTTP {status})"
//   Temporary       "Tymczasowy błąd serwera: {text}"
//   InvalidResponse "StreamElements zwróciło niepoprawną odpowiedź: {text}"
//   Network         "Błąd sieciowy HTTP: {HTTP error's display text}" (causes not added)
struct StreamElementsError {
    enum class Kind { Rejected, Temporary, InvalidResponse, Network };
    Kind kind;
    std::uint16_t status = 0;                // Rejected only
    std::string text;                        // Temporary and InvalidResponse only
    std::optional<net::HttpError> network;   // Network only

    static StreamElementsError rejected(std::uint16_t status);
    static StreamElementsError temporary(std::string text);
    static StreamElementsError invalid_response(std::string text);
    static StreamElementsError network_error(net::HttpError error);

    std::string display_text() const;
};

// Required by boost::system::result::value() for a custom error type.
[[noreturn]] void throw_exception_from_error(const StreamElementsError& error,
                                             const boost::source_location& location);

using SendTipResult = boost::system::result<void, StreamElementsError>;

// How `send_tip` waits between attempts. The default sleeps on a steady timer of
// the calling coroutine's executor; tests record the delays instead.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::duration<double>)>;

struct StreamElementsClient {
    std::string channel_id;      // as given; trimmed only when the URL is built
    std::string jwt;             // as given; trimmed only for the Authorization header
    std::string fallback_email;  // the relay's fallback_email
    std::chrono::nanoseconds timeout{};  // whole-request limit of the HTTP client
    std::shared_ptr<const net::HttpClient> http_client;  // shared by all copies
    std::uint32_t retries = 1;   // attempts per tip (0 counts as 1)
    // Where the tips go: base URL (scheme + authority); the production value is
    // "https://" + kStreamElementsApiHost.
    std::string base_url;
    Sleeper sleeper;             // empty = the default steady-timer sleep
    // The tip request (POST to tips_url(base_url, channel_id) with its
    // headers) laid out once by new_streamelements_client; only the body
    // changes from tip to tip. A URL the HTTP client refuses is kept as the
    // error each attempt then meets. Shared by all copies.
    std::shared_ptr<const net::PreparedResult> tip_request;
    // Where the tips go out and their kept connections live (the relays'
    // runtime): a tip asked for on another io_context (the local API's test
    // and re-send tips) is sent from here, so one relay's tips share one pool
    // of connections. None: from wherever send_tip is awaited.
    std::optional<boost::asio::any_io_executor> home;
};

// The built-in endpoint of the tips interface: "https://" + kStreamElementsApiHost.
net::Endpoint builtin_streamelements_endpoint();

// The production client: the built-in StreamElements endpoint and trust policy.
StreamElementsClient new_streamelements_client(std::string channel_id, std::string jwt,
                                               std::string fallback_email,
                                               std::chrono::nanoseconds timeout,
                                               std::uint32_t retries);

// The same over another endpoint and trust policy (tests: a local server).
StreamElementsClient new_streamelements_client(std::string channel_id, std::string jwt,
                                               std::string fallback_email,
                                               std::chrono::nanoseconds timeout,
                                               std::uint32_t retries,
                                               const net::Endpoint& endpoint,
                                               const net::TrustPolicy& trust);

// Delivers one tip (see the contract at the top). `email` is the looked-up donor
// address, if any. Reads the alert's id, short_nickname, message and amount.
// The client and alert are copied into the coroutine frame.
boost::asio::awaitable<SendTipResult> send_tip(StreamElementsClient client, domain::Alert alert,
                                               std::optional<std::string> email);

// ---- Pieces of a tip, exposed for tests and for the HTTP interface ----

struct TipUser {
    std::string email;
    std::string user_id;
    std::string username;
};

// username, userId and e-mail derived from the nickname, the looked-up e-mail and
// the fallback address.
TipUser derive_tip_user(std::string_view short_nickname, const std::optional<std::string>& email,
                        std::string_view fallback_email);

// The compact JSON body: keys in byte order at both levels, amount in złoty with
// a fraction part.
std::string build_tip_body(std::int64_t amount_grosze, std::string_view message, const TipUser& user);

// The tips URL: base_url + "/kappa/v2/tips/" + channel id trimmed and
// percent-encoded as one path segment.
std::string tips_url(std::string_view base_url, std::string_view channel_id);

// The wait before the next attempt after a temporary status: retry-after
// (visible ASCII or TAB, a decimal number of seconds; NaN = missing) clamped to
// 0.5..60, else min(2^(attempt-1), 8). `attempt` counts from 1.
std::chrono::duration<double> retry_delay(std::optional<std::string_view> retry_after,
                                          std::uint32_t attempt);

}  // namespace quorvane::clients
