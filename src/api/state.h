#pragma once
// `ApiState`: what every route of the local HTTP interface shares, and the API
// key check.
//
// `run_api_server` builds one ApiState right after the listener is bound and
// hands it to every request as `std::shared_ptr<ApiState>`. It lives as long as
// the server and the requests still holding it. Only `test_alerts` (an atomic
// boolean), the message store (behind the process-wide store mutex), the rule
// store and the readers' pool (each behind its own) change while the server runs (the ledger's objects guard
// themselves); every other field keeps its start-up value, so handlers on any
// thread read them without a lock.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "config/settings.h"
#include "platform/secret_store.h"
#include "services/sender.h"
#include "services/test_alerts_flag.h"
#include "services/write_behind.h"
#include "storage/message_reader.h"
#include "storage/messages.h"
#include "storage/rules.h"

namespace quorvane::api {

struct ApiState {
    config::ApiSettings settings;             // host, api_key ("" = none), port, web_ui as at start
    storage::MessageStore messages;           // the relays' store: the sending routes write through it
    storage::RuleStore rules;                 // the relays' rule list and the path of macros.json
    std::vector<services::SenderEntry> senders;  // one per relay, relay order; may be empty
    std::filesystem::path config_path;        // the configuration file read at start
    std::chrono::steady_clock::time_point started;  // when the state was built
    services::TestAlertsFlag test_alerts;     // shared with the relays
    // Where POST /api/setup/secret writes: the system store in the program,
    // an injected one in tests. Never null.
    std::shared_ptr<platform::SecretStore> secrets;
    // The relays' claim registry and write-behind list: a re-send takes its id
    // in the registry (409 while a delivery of it is in progress) and writes
    // its outcome through the list. Both may be null where no route that
    // sends is served (tests of other routes).
    services::DeliveryLedger ledger;
    // What the routes read stored messages through: read-only connections of
    // their own on the store's file, so that no read waits for the relays'
    // connection. serve_api makes it on `messages.path()` when none is given.
    std::optional<storage::MessageReader> reads;
};

// The API key check, stopping at the first decision:
//  1. `expected` empty: true.
//  2. X-API-Key (first value) of visible ASCII or TAB equal to `expected`, untrimmed: true.
//  3. Authorization (first value) of visible ASCII starting "Bearer " whose rest,
//     trimmed of white space, equals `expected`: true.
//  4. else `query_key` equal to `expected` (absent: false).
// Texts of equal length are compared over all their bytes.
bool is_authorised(const Headers& headers, const std::optional<std::string>& query_key, std::string_view expected);

// 401 {"error":"unauthorized","hint":"Podaj klucz w nagłówku X-API-Key lub w parametrze key."}
Response unauthorized_reply();

// The check every /api route runs after reading its inputs: none when the request
// may proceed, else the 401 reply.
std::optional<Response> require_key(const ApiState& state, const Request& request,
                                    const std::optional<std::string>& query_key);

}  // namespace quorvane::api
