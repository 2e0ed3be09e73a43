/*
 * Builds the look-up client that relays share and finds a donor's e-mail address for an alert.
 * `new_tipply_email_client` sets up one HTTP client with fixed headers, the look-up time limit and
 * a lazily built TLS configuration, plus a fresh shared state. `lookup_donor_email` checks the
 * switches, credentials and nickname. It then tries the found-address cache and the no-address
 * cache before sending one GET, and `pick_address` scans the JSON array that comes back. A found
 * or cached address goes to the recorder before it is returned.
 */
#include "clients/tipply_email.h"

#include <fmt/format.h>

#include "util/hidden.h"
#include "util/hidden_texts.h"
#include "util/json.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/text.h"

namespace quorvane::clients {
namespace asio = boost::asio;

namespace {

constexpr const char* kLogTarget = "quorvane::clients::tipply_email";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/155.0.0.0 Safari/537.36";
constexpr std::string_view kAccept = "application/json, text/plain, */*";
// Idle kept-alive connections of the one look-up client that every relay
// shares: enough for a few relays looking up at the same moment.
constexpr std::size_t kLookupIdleConnections = 4;

// A revealed text that cannot be a header value is sent as an empty value.
std::string header_value_or_empty(std::string value) {
    // The header stays in the default list even when the revealed text is rejected; it just
    // carries an empty value.
    return net::is_valid_header_value(value) ? value : std::string();
}

// The member's text when it is a JSON string, else empty; trimmed.
std::string trimmed_member(const nlohmann::json& element, const char* name) {
    // A non-object element, a missing member or a non-string value all give an empty text, which
    // callers treat as absent.
    if (!element.is_object()) return {};
    auto it = element.find(name);
    if (it == element.end() || !it->is_string()) return {};
    return util::trimmed(it->get_ref<const std::string&>());
}

// The first element whose nickname is empty or names the donor and whose
// e-mail holds an at sign.
std::optional<std::string> pick_address(const nlohmann::json& answer, std::string_view key) {
    // Elements are scanned in array order, and the first match with an at sign wins; an element
    // with an empty nickname is accepted for any donor. Example: key "Ala" matches nickname " ala
    // " (trimmed, ASCII case ignored) but not "Alan", and an e-mail "none" is skipped while the
    // scan goes on.
    for (const auto& element : answer) {
        std::string nickname = trimmed_member(element, "nickname");
        if (!nickname.empty() && !util::ascii_iequals(nickname, key)) continue;
        std::string email = trimmed_member(element, "email");
        if (email.find('@') != std::string::npos) return email;
    }
    return std::nullopt;
}

}  // namespace

net::Endpoint builtin_tipply_email_endpoint() {
    // The empty base_url makes each look-up reveal the built-in address itself; the revealed host
    // keys the TLS configuration and pins.
    return net::Endpoint{"", util::reveal_pieces(util::kEmailTlsHostPieces), std::nullopt};
}

TipplyEmailClient new_tipply_email_client(bool enabled, std::string cf_clearance, std::string auth_token) {
    return new_tipply_email_client(enabled, std::move(cf_clearance), std::move(auth_token),
                                   builtin_tipply_email_endpoint(), net::builtin_trust_policy());
}

// Each call makes a new `TipplyEmailShared`, so only copies of one returned client share the
// caches and the session flag.
TipplyEmailClient new_tipply_email_client(bool enabled, std::string cf_clearance, std::string auth_token,
                                          const net::Endpoint& endpoint, const net::TrustPolicy& trust) {
    net::HttpClientOptions options;
    options.default_headers = {
        {"User-Agent", std::string(kUserAgent)},
        {"Accept", std::string(kAccept)},
        {"Referer", header_value_or_empty(util::reveal_pieces(util::kEmailRefererPieces))},
        {"Origin", header_value_or_empty(util::reveal_pieces(util::kLoginPagePieces))},
    };
    options.timeout = kTipplyLookupTimeout;
    options.tls = net::LazyTlsConfig(endpoint.host, trust);
    options.connect_to = endpoint.connect_to;
    options.max_idle_connections = kLookupIdleConnections;

    TipplyEmailClient client;
    client.http_client = net::HttpClient::create_pinned_with_fallback(std::move(options), endpoint.host);
    client.shared = std::make_shared<TipplyEmailShared>();
    client.cf_clearance = std::move(cf_clearance);
    client.auth_token = std::move(auth_token);
    client.enabled = enabled;
    client.base_url = endpoint.base_url;
    return client;
}

void warn_session_expired_once(std::atomic<bool>& session_expired, std::uint16_t status) {
    // exchange returns the previous value, so when several tasks see 401 or 403 at once, only the
    // one that flipped the flag logs.
    if (session_expired.exchange(true)) return;
    QV_WARN(kLogTarget,
            "[Tipply] Sesja Tipply wygasła lub została zrotowana (HTTP {}) - przechodzę w tryb widgetu: donate'y są "
            "przekazywane z zastępczym e-mailem. Aby przywrócić prawdziwe e-maile, zaloguj się ponownie i "
            "zaktualizuj tokeny (--login).",
            status);
}

asio::awaitable<std::optional<std::string>> lookup_donor_email(std::optional<TipplyEmailClient> client,
                                                               domain::Alert alert, storage::MessageStore messages) {
    // The recorder holds its own copy of the store and the alert id; a failed write is discarded.
    EmailRecorder record = [messages, id = alert.id](const std::string& address) mutable {
        (void)messages.set_message_email(id, address);
    };
    co_return co_await lookup_donor_email(std::move(client), std::move(alert), std::move(record));
}

asio::awaitable<std::optional<std::string>> lookup_donor_email(std::optional<TipplyEmailClient> client,
                                                               domain::Alert alert, EmailRecorder record) {
    // Each check below ends the call with no address and no request: no client, an expired
    // session, the switch off, a blank cookie, or a blank or "anonymous" nickname.
    if (!client || !client->shared || !client->http_client) co_return std::nullopt;
    TipplyEmailShared& shared = *client->shared;
    if (shared.session_expired.load()) co_return std::nullopt;
    if (!client->enabled) co_return std::nullopt;
    const std::string cf_clearance = util::trimmed(client->cf_clearance);
    if (cf_clearance.empty()) co_return std::nullopt;
    const std::string auth_token = util::trimmed(client->auth_token);
    if (auth_token.empty()) co_return std::nullopt;
    // The trimmed nickname is the cache key, so "Ala" and "ala" are separate entries even though
    // matching in the answer ignores case.
    const std::string key = util::trimmed(alert.nickname);
    if (key.empty() || util::ascii_iequals(key, "anonymous")) co_return std::nullopt;

    std::optional<std::string> address;
    {
        std::lock_guard lock(shared.email_mutex);
        if (auto it = shared.email_cache.find(key); it != shared.email_cache.end()) address = it->second;
    }
    if (!address) {
        {
            std::lock_guard lock(shared.miss_mutex);
            // A known miss is not asked about again for the rest of the run; failed requests and
            // bad statuses never reach the miss cache, so those donors are retried.
            if (shared.miss_cache.contains(key)) co_return std::nullopt;
        }

        // A cookie with a control character makes the client refuse the request.
        net::HttpHeaders headers;
        headers.push_back({"Cookie", fmt::format("cf_clearance={}; auth_token={}", cf_clearance, auth_token)});
        const std::string base =
            client->base_url.empty() ? util::reveal_pieces(util::kEmailLookupBasePieces) : client->base_url;
        const std::string url = fmt::format("{}?limit=1&offset=0&filter=undefined&search={}", base,
                                            util::percent_encode_query_component(key));
        auto result = co_await client->http_client->request("GET", url, std::move(headers), std::string());

        if (!result) {
            // Ends the process here on a certificate or pin failure.
            net::exit_on_tls_interception(result.error());
            QV_DEBUG(kLogTarget, "[TipplyEmail] Błąd zapytania dla {}: {}", key, result.error().text);
            co_return std::nullopt;
        }
        const unsigned status = result->status;
        // An expired session stops every later look-up on any copy; the donor is not recorded as a
        // miss.
        if (status == 401 || status == 403) {
            warn_session_expired_once(shared.session_expired, static_cast<std::uint16_t>(status));
            co_return std::nullopt;
        }
        if (status < 200 || status > 299) {
            QV_DEBUG(kLogTarget, "[TipplyEmail] HTTP {} dla {}", net::status_text(status), key);
            co_return std::nullopt;
        }
        // A body that did not arrive whole, is not JSON or is not an array gives no address and
        // leaves both caches untouched.
        if (result->body_error) co_return std::nullopt;
        auto answer = util::parse_json(result->body);
        if (!answer || !answer->is_array()) co_return std::nullopt;

        address = pick_address(*answer, key);
        if (!address) {
            std::lock_guard lock(shared.miss_mutex);
            shared.miss_cache.insert(key);
            co_return std::nullopt;
        }
        {
            std::lock_guard lock(shared.email_mutex);
            shared.email_cache[key] = *address;
        }
        QV_INFO(kLogTarget, "[TipplyEmail] Znaleziono e-mail dla {}.", key);
    }

    // The address is used for the tip whether or not the row could be updated.
    record(*address);
    co_return address;
}

}  // namespace quorvane::clients
