#pragma once
// The relay: one task per configured streamer that takes every alert payload of
// its Tipply feed through validation, storage and the test-alert switch as soon
// as it arrives, then, strictly one after another in arrival order, through the
// de-duplication claim, the duplicate lock, the optional
// donor e-mail look-up, delivery to StreamElements, the bookkeeping of the
// outcome, a desktop notification and the user's rules.
//
// Ownership: `run_relay` owns its `RelayContext` for the life of the task and
// lends it to its delivery steps, which run on the task's executor one at a
// time. The intake runs on the feed session's strand with its own copy of the
// relay's settings and shared handles. The stores, the rule store, the look-up
// client, the write-behind list and the test-alert flag are shared handles
// (see their headers for what guards them); everything else is the relay's own.
//
// Threads: the coroutines run on the runtime's executor; store calls block the
// running thread briefly (nothing is awaited while a store mutex is held); the
// desktop notification is only queued for the notifier's thread. Nothing is reported to the caller: every failure is
// logged (target quorvane::services::relay) or dropped as the handling says.

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "clients/streamelements.h"
#include "clients/tipply_email.h"
#include "clients/tipply_ws.h"
#include "config/settings.h"
#include "domain/alert.h"
#include "net/tls.h"
#include "services/test_alerts_flag.h"
#include "services/write_behind.h"
#include "storage/deduplication.h"
#include "storage/rules.h"

namespace quorvane::services {

// What one relay needs. Built by the main routine for each relay.
struct RelayContext {
    config::RelayConfig config;  // this relay's settings (a copy)
    storage::RuleStore rules;    // the one rule store, shared
    storage::DedupStore dedup;   // the one de-duplication store, shared
    clients::StreamElementsClient streamelements;  // this relay's own tip client
    std::optional<clients::TipplyEmailClient> tipply_email;  // shared internals; absent: no look-up
    TestAlertsFlag test_alerts;  // read once per test alert
    bool notifications = true;   // the [application] notifications switch
    // Alerts an earlier run stored but never took up (see services/recovery.h);
    // run_relay delivers them first, in this order.
    std::vector<domain::Alert> recovered;
    // The process's claim registry and write-behind list, shared by every relay
    // and the HTTP interface. Every store write of the relay goes through it.
    DeliveryLedger ledger;
    // What a wss:// feed trusts; none = the built-in roots and pins (test builds
    // pass their own CA here).
    std::optional<net::TrustPolicy> feed_trust;
};

// The body of one relay task. Its two steps:
// - intake: each payload of the feed, as the feed session handles its frame
//   (on the session's strand, through the AlertSender the relay gives its feed
//   supervisor), stored once the session has handled the frames it has read
//   (take_in_alerts: validation, storage in one transaction, the test-alert
//   switch), then the alerts join the end of the delivery backlog. It never
//   waits for delivery, so the feed session is never held up by a slow tips
//   service, and in a burst the deliveries start while later alerts are still
//   being stored;
// - delivery, on this task's executor: takes the backlog in arrival order and
//   runs the claim, the duplicate lock, the look-up, send_tip, the marks, the
//   notification and the rules for one alert at a time.
// It spawns the feed supervisor with a FeedConfig built from `context.config`
// and runs until the shutdown flag is found set before a wait or the
// supervisor ends (at a stop); then it cancels the supervisor without waiting
// and logs nothing. Cancelling this task (the main routine's stop) ends the
// delivery at once, and the intake takes no more payloads; a delivery cut
// short that way keeps its claim.
boost::asio::awaitable<void> run_relay(RelayContext context, clients::ShutdownFlag shutdown);

// The intake of payloads, as run_relay's AlertSender runs it for the payloads
// of the feed the session has handled since it last flushed: validation of each
// (WARN line, and none on failure), the user-tag suffix, the message rows
// (insert_message) of all of them in one transaction, and the test-alert switch
// (a skipped test alert is marked and logged, and gives none). Returns the
// alerts to deliver, in arrival order. It reads only the relay's settings, its
// test-alert flag and the write-behind list, so it may run beside the delivery.
// Blocks briefly on the message store; writes it cannot make wait in the
// write-behind list.
std::vector<domain::Alert> take_in_alerts(const std::vector<nlohmann::json>& payloads,
                                          const config::RelayConfig& config, const TestAlertsFlag& test_alerts,
                                          WriteBehind& writes);

// The delivery of one stored alert, as run_relay's delivery runs it for each
// alert of its backlog: claim, duplicate lock, look-up, send_tip,
// the bookkeeping of the outcome, the notification and the rules.
// The claim is taken in the claim registry first (a delivery of the same id in
// progress elsewhere: a relay's makes this one a duplicate, a re-send's is
// waited for), then in the de-duplication store. When the store cannot be
// written, the claim is decided from reads and from memory and recorded through
// the write-behind list, and delivery goes on; when the store cannot even be
// read, or the claim can be recorded neither there nor in the journal (its
// reserve spent), the claim is retried with back-off and this call (and so
// the relay's backlog) waits; at the stop it ends without the tip. "Pominięto duplikat" is said only of a real duplicate. The
// duplicate lock reads the last fingerprint delivered in this run from memory
// (the store's before the first one). Only the cancellation of the calling
// task, or a fault (a bug, std::bad_alloc), escapes. Rule actions are spawned
// as detached tasks on the current executor; they outlive this call.
boost::asio::awaitable<void> deliver_alert(domain::Alert alert, RelayContext& context);

}  // namespace quorvane::services
