#pragma once
// The relay: one task per configured streamer that takes every alert payload of
// its Tipply feed, strictly one after another, through validation, storage, the
// test-alert switch, the de-duplication claim, the duplicate lock, the optional
// donor e-mail look-up, delivery to StreamElements, the bookkeeping of the
// outcome, a desktop notification and the user's rules.
//
// Ownership: `run_relay` owns its `RelayContext` for the life of the task and
// lends it to `handle_alert` for one payload at a time. The stores, the rule
// store, the look-up client and the test-alert flag inside are shared handles
// (see their headers for what guards them); everything else is the relay's own.
//
// Threads: both coroutines run on the runtime's executor; store calls and the
// desktop notification block the running thread briefly (nothing is awaited while
// a store mutex is held). Nothing is reported to the caller: every failure is
// logged (target quorvane::services::relay) or dropped as the handling says.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "clients/streamelements.h"
#include "clients/tipply_email.h"
#include "clients/tipply_ws.h"
#include "config/settings.h"
#include "services/test_alerts_flag.h"
#include "storage/deduplication.h"
#include "storage/messages.h"
#include "storage/rules.h"

namespace quorvane::services {

// What one relay needs. Built by the main routine for each relay.
struct RelayContext {
    config::RelayConfig config;  // this relay's settings (a copy)
    storage::RuleStore rules;    // the one rule store, shared
    storage::DedupStore dedup;   // the one de-duplication store, shared
    storage::MessageStore messages;  // the one message store, shared with the HTTP interface
    clients::StreamElementsClient streamelements;  // this relay's own tip client
    std::optional<clients::TipplyEmailClient> tipply_email;  // shared internals; absent: no look-up
    TestAlertsFlag test_alerts;  // read once per test alert
    bool notifications = true;   // the [application] notifications switch
};

// The body of one relay task: creates the AlertChannel (64 payloads), spawns the
// feed supervisor with a FeedConfig built from `context.config`, then handles the
// payloads one after another until the shutdown flag is found set before a wait
// or the channel closes. On leaving it cancels the supervisor without waiting and
// logs nothing. Cancelling this task (the main routine's stop) is also fine.
boost::asio::awaitable<void> run_relay(RelayContext context, clients::ShutdownFlag shutdown);

// Takes one payload through the whole handling; every failure of the handling
// (invalid payload, store errors, a failed delivery) is handled inside. Only the
// cancellation of the calling task, or a fault (a bug, std::bad_alloc), escapes;
// run_relay logs such a fault and goes on with the next payload. Rule actions of
// a delivery attempt are spawned as detached tasks on the current executor;
// they outlive this call.
boost::asio::awaitable<void> handle_alert(nlohmann::json payload, RelayContext& context);

}  // namespace quorvane::services
