#pragma once
// The Tipply donor e-mail look-up client, one for the whole run, shared by all
// relays.
//
// `TipplyEmailClient` is a small value: copies share the HTTP client (and its
// kept-alive connections), the session-expired flag and both caches (donor -> e-mail, donors without one).
// Each cache is behind its own mutex, held only for one look-up or insertion,
// never across a request (no await happens under it, so a plain mutex does not
// stall the runtime). The flag is atomic. Any task may call `lookup_donor_email`
// on any copy at any time.
//
// `lookup_donor_email` never fails: every problem gives no address. It decides
// by itself whether to look up at all, and stores a found (or cached) address in
// the alert's message row with `MessageStore::set_message_email` (a failure
// there is ignored). Once Tipply answers 401 or 403 it warns once and stops
// looking up for the rest of the run. A request that fails on a certificate or
// pin problem ends the process with status 7 (net/tls.h).
//
// The Cookie header carries the session cookies; it is refused (no request) when
// a cookie holds a control character, and is never logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/alert.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "storage/messages.h"

namespace quorvane::clients {

// Whole-request limit of the look-up client.
inline constexpr std::chrono::seconds kTipplyLookupTimeout{6};

// Shared state of all copies of one client.
struct TipplyEmailShared {
    std::atomic<bool> session_expired{false};
    std::mutex email_mutex;  // guards email_cache
    std::map<std::string, std::string> email_cache;
    std::mutex miss_mutex;   // guards miss_cache
    std::set<std::string> miss_cache;
};

struct TipplyEmailClient {
    std::string cf_clearance;  // as configured (may be empty or padded)
    std::string auth_token;    // as configured (may be empty or padded)
    std::shared_ptr<const net::HttpClient> http_client;
    std::shared_ptr<TipplyEmailShared> shared;
    bool enabled = false;      // the use_tipply_mail switch
    // The look-up base address; empty = the built-in one, revealed per request.
    std::string base_url;
};

// The built-in look-up endpoint: the address is revealed per request (empty
// base_url); the host is the one whose pins the client uses.
net::Endpoint builtin_tipply_email_endpoint();

// The production client: built-in look-up address, headers and trust policy.
TipplyEmailClient new_tipply_email_client(bool enabled, std::string cf_clearance,
                                          std::string auth_token);

// The same over another endpoint (base_url = the look-up address before "?")
// and trust policy (tests: a local server).
TipplyEmailClient new_tipply_email_client(bool enabled, std::string cf_clearance,
                                          std::string auth_token, const net::Endpoint& endpoint,
                                          const net::TrustPolicy& trust);

// The donor's e-mail address for this alert, or none (see the contract above).
// Reads the alert's nickname and id.
boost::asio::awaitable<std::optional<std::string>> lookup_donor_email(
    std::optional<TipplyEmailClient> client, domain::Alert alert, storage::MessageStore messages);

// The same, with the found address handed to `record` instead of written to the
// message store (the relay writes it through its write-behind list).
using EmailRecorder = std::function<void(const std::string& address)>;
boost::asio::awaitable<std::optional<std::string>> lookup_donor_email(
    std::optional<TipplyEmailClient> client, domain::Alert alert, EmailRecorder record);

// Sets the flag; only the caller that set it first logs the WARN line.
void warn_session_expired_once(std::atomic<bool>& session_expired, std::uint16_t status);

}  // namespace quorvane::clients
