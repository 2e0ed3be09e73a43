/*
 * Turns one alert into an imported tip on the StreamElements tips API. new_streamelements_client
 * builds the HTTP client with JSON, user-agent and bearer headers and prepares the POST to the
 * channel's tips URL once. send_tip derives the tip user (name, id slug, e-mail), writes the JSON
 * body and posts it up to `retries` times. Network errors, 429 and 5xx are retried after
 * Retry-After or an exponential back-off, a 2xx must carry status "success", and any other status
 * is a rejection. Failures come back as StreamElementsError values, whose display_text is the
 * shown text.
 */
#include "clients/streamelements.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "config/value_parsing.h"
#include "net/strands.h"
#include "util/json.h"
#include "util/log.h"
#include "util/number.h"
#include "util/percent.h"
#include "util/text.h"

namespace quorvane::clients {
namespace asio = boost::asio;

namespace {

constexpr const char* kLogTarget = "quorvane::clients::streamelements";
constexpr std::string_view kUserAgent = "Quorvane/1.0.0";
constexpr std::string_view kTipsPath = "/kappa/v2/tips/";
// Bounds in seconds for a server-given Retry-After, which retry_delay clamps into this range;
// kBackoffMax caps backoff_seconds.
constexpr double kRetryAfterMin = 0.5;
constexpr double kRetryAfterMax = 60.0;
constexpr double kBackoffMax = 8.0;
// Idle kept-alive connections of one client (shared by its copies): a relay
// sends one tip at a time, and the HTTP routes' test and re-send tips may run
// beside it on a copy; more would only hold sockets the service must keep.
constexpr std::size_t kTipsIdleConnections = 2;

// Lower-cases, replaces every run of characters outside [a-z0-9] (and also
// outside "_-" when `keep_dash_and_underscore`) with "_", strips "_" at both
// ends; "anonymous" when nothing is left. Byte by byte: every byte of a
// non-ASCII character is outside the sets, so a run of them is one run, as a
// regular expression over UTF-8 would see it, without one on each tip's path.
std::string slugify(std::string_view text, bool keep_dash_and_underscore) {
    // Lower-cased first, so the byte checks below only need to test lower-case letters.
    const std::string lower = util::to_lower_full(text);
    std::string s;
    s.reserve(lower.size());
    bool in_run = false;
    for (char ch : lower) {
        const bool kept = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          (keep_dash_and_underscore && (ch == '_' || ch == '-'));
        if (kept) s.push_back(ch);
        else if (!in_run) s.push_back('_');
        // in_run remembers whether the last byte was replaced, so a whole run yields one "_"; e.g.
        // "Ala Kot!" becomes "ala_kot_", then "ala_kot".
        in_run = !kept;
    }
    auto first = s.find_first_not_of('_');
    // Nothing but replaced runs, e.g. "!!!" giving "_", ends as "anonymous".
    if (first == std::string::npos) return "anonymous";
    auto last = s.find_last_not_of('_');
    return s.substr(first, last - first + 1);
}

double backoff_seconds(std::uint32_t attempt) {
    // The early return keeps the int cast small for any attempt count; attempts 1, 2, 3 and 4 give
    // 1, 2, 4 and 8 s, while attempt 0 would give 0.5 s.
    if (attempt >= 5) return kBackoffMax;
    return std::min(std::ldexp(1.0, static_cast<int>(attempt) - 1), kBackoffMax);
}

asio::awaitable<void> steady_sleep(std::chrono::duration<double> delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    // With as_tuple, a cancelled or failed wait does not throw; the sleep simply ends.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool is_success_body(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("status");
    // Only a JSON object whose "status" is exactly the string "success" passes; a number or a
    // differently cased string fails.
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "success";
}

}  // namespace

// ---- StreamElementsError ----

StreamElementsError StreamElementsError::rejected(std::uint16_t status) {
    return StreamElementsError{Kind::Rejected, status, {}, std::nullopt};
}
StreamElementsError StreamElementsError::temporary(std::string text) {
    return StreamElementsError{Kind::Temporary, 0, std::move(text), std::nullopt};
}
StreamElementsError StreamElementsError::invalid_response(std::string text) {
    return StreamElementsError{Kind::InvalidResponse, 0, std::move(text), std::nullopt};
}
StreamElementsError StreamElementsError::network_error(net::HttpError error) {
    return StreamElementsError{Kind::Network, 0, {}, std::move(error)};
}

std::string StreamElementsError::display_text() const {
    switch (kind) {
        case Kind::Rejected: return fmt::format("StreamElements odrzuciło żądanie (HTTP {})", status);
        case Kind::Temporary: return fmt::format("Tymczasowy błąd serwera: {}", text);
        case Kind::InvalidResponse: return fmt::format("StreamElements zwróciło niepoprawną odpowiedź: {}", text);
        // A Network error without an HttpError shows an empty detail.
        case Kind::Network: return fmt::format("Błąd sieciowy HTTP: {}", network ? network->text : std::string());
    }
    // Reached only for a kind value outside the enumeration.
    return {};
}

void throw_exception_from_error(const StreamElementsError& error, const boost::source_location& location) {
    // Throws the error as std::runtime_error carrying its display text, with the caller's source
    // location.
    boost::throw_exception(std::runtime_error(error.display_text()), location);
}

// ---- Construction ----

net::Endpoint builtin_streamelements_endpoint() {
    // The built-in endpoint uses the API host both as the HTTPS base URL and as the TLS host, with
    // no connect_to override.
    return net::Endpoint{"https://" + std::string(net::kStreamElementsApiHost),
                         std::string(net::kStreamElementsApiHost), std::nullopt};
}

StreamElementsClient new_streamelements_client(std::string channel_id, std::string jwt, std::string fallback_email,
                                               std::chrono::nanoseconds timeout, std::uint32_t retries) {
    // The short form pairs the built-in endpoint with the built-in trust policy.
    return new_streamelements_client(std::move(channel_id), std::move(jwt), std::move(fallback_email), timeout,
                                     retries, builtin_streamelements_endpoint(), net::builtin_trust_policy());
}

StreamElementsClient new_streamelements_client(std::string channel_id, std::string jwt, std::string fallback_email,
                                               std::chrono::nanoseconds timeout, std::uint32_t retries,
                                               const net::Endpoint& endpoint, const net::TrustPolicy& trust) {
    net::HttpClientOptions options;
    options.default_headers = {
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"User-Agent", std::string(kUserAgent)},
    };
    // A token that cannot be a header value is left out: the service then refuses
    // the tip (Rejected), which names the problem better than no request at all.
    std::string authorization = "Bearer " + util::trimmed(jwt);
    if (net::is_valid_header_value(authorization)) {
        options.default_headers.push_back({"Authorization", std::move(authorization)});
    }
    // The nanosecond timeout is converted to the steady clock's duration for the HTTP client.
    options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    options.tls = net::LazyTlsConfig(endpoint.host, trust);
    options.connect_to = endpoint.connect_to;
    options.max_idle_connections = kTipsIdleConnections;

    StreamElementsClient client;
    client.http_client = net::HttpClient::create_pinned_with_fallback(std::move(options), endpoint.host);
    client.channel_id = std::move(channel_id);
    client.jwt = std::move(jwt);
    client.fallback_email = std::move(fallback_email);
    client.timeout = timeout;
    client.retries = retries;
    client.base_url = endpoint.base_url;
    // The request is prepared once and shared by every copy of the client. A preparation error
    // stays inside the PreparedResult and becomes the result of every send attempt.
    client.tip_request = std::make_shared<const net::PreparedResult>(client.http_client->prepare(
        "POST", tips_url(client.base_url, client.channel_id), {{"Content-Type", "application/json"}}));
    return client;
}

// ---- Pieces of a tip ----

TipUser derive_tip_user(std::string_view short_nickname, const std::optional<std::string>& email,
                        std::string_view fallback_email) {
    TipUser user;
    std::string_view name = util::trim_white_space(short_nickname);
    // The trimmed nickname, or "anonymous" when empty, is cut by truncate_chars to 25 characters.
    user.username = std::string(util::truncate_chars(name.empty() ? std::string_view("anonymous") : name, 25));
    user.user_id = slugify(user.username, true);
    // user_id keeps "_" and "-", while the e-mail slug drops them and is cut to 25 again after
    // slugifying.
    const std::string slug(util::truncate_chars(slugify(user.username, false), 25));

    // A given e-mail containing "@" is used as it is; otherwise an address is built from the slug.
    if (email && email->find('@') != std::string::npos) {
        user.email = *email;
        return user;
    }
    const std::string fallback = util::to_lower_full(util::trim_white_space(fallback_email));
    const auto at = fallback.find('@');
    if (at != std::string::npos && at > 0 && at + 1 < fallback.size()) {
        user.email = slug + "-" + fallback;
    } else {
        user.email = slug + "-" + config::default_fallback_email();
    }
    return user;
}

std::string build_tip_body(std::int64_t amount_grosze, std::string_view message, const TipUser& user) {
    // The JSON is written by hand in a fixed key order, with doubled braces as literal braces for
    // fmt. Every string goes through json_quote, and the amount in grosze is sent as złoty via
    // grosze_to_zloty.
    return fmt::format(
        R"({{"amount":{},"currency":"PLN","imported":true,"message":{},"provider":"Tipply",)"
        R"("user":{{"email":{},"userId":{},"username":{}}}}})",
        util::format_json_f64(util::grosze_to_zloty(amount_grosze)), util::json_quote(message),
        util::json_quote(user.email), util::json_quote(user.user_id), util::json_quote(user.username));
}

std::string tips_url(std::string_view base_url, std::string_view channel_id) {
    // The channel id is trimmed and encoded as a single path segment after the fixed tips path.
    return std::string(base_url) + std::string(kTipsPath) +
           util::percent_encode_path_segment(util::trim_white_space(channel_id));
}

std::chrono::duration<double> retry_delay(std::optional<std::string_view> retry_after, std::uint32_t attempt) {
    if (retry_after) {
        bool visible = std::all_of(retry_after->begin(), retry_after->end(), [](char c) {
            // Only tabs and visible ASCII are allowed; a space or any other byte makes the header
            // count as absent.
            return c == '\t' || (c >= 0x21 && c <= 0x7E);
        });
        if (visible) {
            // NaN orders with nothing; it counts as a missing header.
            if (auto seconds = util::parse_f64(*retry_after); seconds && !std::isnan(*seconds)) {
                // Example: "120" gives 60 s, "0" gives 0.5 s, and "abc" falls through to
                // backoff_seconds.
                return std::chrono::duration<double>(std::clamp(*seconds, kRetryAfterMin, kRetryAfterMax));
            }
        }
    }
    return std::chrono::duration<double>(backoff_seconds(attempt));
}

// ---- Sending ----

asio::awaitable<SendTipResult> send_tip(StreamElementsClient client, domain::Alert alert,
                                        std::optional<std::string> email) {
    // A client without an HTTP client or a prepared request fails at once as an InvalidRequest
    // network error, with no attempt made.
    if (!client.http_client || !client.tip_request) {
        co_return StreamElementsError::network_error(
            net::HttpError{net::HttpError::Kind::InvalidRequest, "brak klienta HTTP", {}});
    }
    // When home is set and the caller runs in another execution context, the call re-runs itself
    // on a new strand of home and returns that result. home is reset first, so the nested call
    // does not hop again.
    if (client.home) {
        const asio::any_io_executor here = co_await asio::this_coro::executor;
        if (&asio::query(here, asio::execution::context) != &asio::query(*client.home, asio::execution::context)) {
            const asio::any_io_executor home = net::new_strand(*client.home);
            client.home.reset();
            co_return co_await net::await_on(home, send_tip(std::move(client), std::move(alert), std::move(email)));
        }
    }
    const TipUser user = derive_tip_user(alert.short_nickname, email, client.fallback_email);
    QV_DEBUG(kLogTarget, "[StreamElements] Alert {} -> e-mail: {}, użytkownik: {}", domain::short_id(alert.id),
             user.email, user.username);
    const std::string body = build_tip_body(alert.amount, alert.message, user);
    const Sleeper sleep = client.sleeper ? client.sleeper : Sleeper(&steady_sleep);
    // A retries value of 0 still makes one attempt.
    const std::uint32_t attempts = std::max<std::uint32_t>(client.retries, 1);

    std::optional<StreamElementsError> last;
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        const bool final_attempt = attempt == attempts;
        net::HttpResult result = net::HttpResponse();
        // A failed preparation becomes this attempt's error and takes the network-error path,
        // including its retries.
        if (*client.tip_request) {
            result = co_await client.http_client->send(**client.tip_request, body);
        } else {
            result = client.tip_request->error();
        }

        // Cancelled (the orderly stop) while the request was under way: the call
        // ends here. Without a complete answer the tip may still have reached
        // StreamElements, so it must not come back as a failure (the relay would
        // release its claim and a later copy of the alert would be tipped twice).
        if ((!result || result->body_error) &&
            (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }

        if (!result) {
            // Ends the process here on a certificate or pin failure.
            net::exit_on_tls_interception(result.error());
            last = StreamElementsError::network_error(result.error());
            // On the last attempt there is no sleep; the loop is left with `last` set.
            if (final_attempt) break;
            // Network errors back off by attempt number only; no Retry-After exists without a
            // response.
            auto delay = std::chrono::duration<double>(backoff_seconds(attempt));
            QV_WARN(kLogTarget, "[StreamElements] Próba {}/{} błąd sieciowy; ponowienie za {:.1f} s.", attempt,
                    attempts, delay.count());
            co_await sleep(delay);
            continue;
        }

        const net::HttpResponse& response = *result;
        const unsigned status = response.status;
        // Example with retries 3 and three 503 answers: sleeps after attempts 1 and 2 (per
        // Retry-After, else 1 s then 2 s), then returns Temporary.
        if (status == 429 || (status >= 500 && status <= 599)) {
            std::string text = "Status HTTP " + net::status_text(status);
            last = StreamElementsError::temporary(text);
            if (final_attempt) break;
            auto delay = retry_delay(response.header("retry-after"), attempt);
            QV_WARN(kLogTarget, "[StreamElements] Próba {}/{} nie powiodła się ({}); ponowienie za {:.1f} s.", attempt,
                    attempts, text, delay.count());
            co_await sleep(delay);
            continue;
        }
        if (status >= 200 && status <= 299) {
            // A 2xx whose body could not be read is not retried; it returns InvalidResponse at
            // once.
            if (response.body_error) {
                co_return StreamElementsError::invalid_response("Błąd JSON: " + response.body_error->chain_text());
            }
            auto parsed = util::parse_json(response.body);
            if (!parsed) co_return StreamElementsError::invalid_response("Błąd JSON: " + parsed.error().to_string());
            if (is_success_body(*parsed)) co_return SendTipResult();
            co_return StreamElementsError::invalid_response("Odpowiedź nie zawiera status=success");
        }
        // Every other status, such as 3xx or a 4xx other than 429, is returned as Rejected without
        // a retry.
        co_return StreamElementsError::rejected(static_cast<std::uint16_t>(status));
    }
    // `last` is always set here: attempts is at least 1, and the loop only runs out through a
    // break that follows setting it.
    co_return std::move(*last);
}

}  // namespace quorvane::clients
