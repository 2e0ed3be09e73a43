#pragma once
// The local HTTP interface of the core: JSON routes under /api, the control
// panel at / and the documentation page at /docs.
//
// run_api_server resolves and binds the listening address, logs that it
// listens, builds the shared ApiState and serves every connection on its own
// task of the caller's io_context (HTTP/1.1, persistent connections). It
// returns only when the server could not be started, with the error's text
// ("Address already in use (os error 98)", "could not resolve to any address",
// "failed to lookup address information: ..."); once serving it runs until its
// task is cancelled. The listening and accepted sockets are close-on-exec.
//
// Limits on every connection (ConnectionLimits below): each phase has a time
// limit — the request head (at most 64 KiB, 431 above, however its bytes are
// split), the body (at most 2 MiB read), the writing of the reply —, after
// which the connection is closed; a route's own wait (a long poll) is bound by
// the route. At most 512 connections are served at once; when all are taken, a
// new connection gets the place of the one that has waited longest on its
// client (idle, a partial head, a stalled body, an unread reply), once that
// wait has lasted a second; else, once newcomers have waited half a second
// without any place coming free on its own, the long poll that has waited
// longest is answered early with its timeout reply (204) and its connection
// closes; else the new connection waits in the listen queue
// (connection_table.h). While connections wait there, kept-alive connections
// hand their places on to them: one per waiting connection (at most 16 at a
// time), a reply closes its connection ("Connection: close") instead of
// keeping it. A client error (4xx, a 401 among them) always closes its
// connection. A long poll whose client closes or resets the connection ends at
// once, without a reply. A failed accept is retried after 1 s.
//
// A request whose target is neither origin-form ("/...") nor absolute-form
// ("http://host/..."), or that has more than one Host field, is answered 400.
// While no API key is configured, requests under /api are refused with 403
// {"error":"forbidden_origin"} when their Origin is not one of the server's own
// origins, and with 403 {"error":"forbidden_host"} when their Host (and the host
// of an absolute-form target) is neither a loopback name or address nor the
// configured host. A non-loopback listening address without an API key is
// refused at start (an ERROR log line; the function then returns success
// without serving, so the caller logs nothing more).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "api/state.h"
#include "config/settings.h"
#include "services/sender.h"
#include "services/test_alerts_flag.h"
#include "storage/messages.h"
#include "storage/rules.h"

namespace quorvane::api {

// The limits of every connection; the defaults are the program's.
struct ConnectionLimits {
    // The whole request head, counted from the moment the server waits for it
    // (after the accept, or after the previous reply on a kept-alive connection).
    std::chrono::steady_clock::duration head_time = std::chrono::seconds(30);
    // The whole request body, counted once the head is in.
    std::chrono::steady_clock::duration body_time = std::chrono::seconds(30);
    // Writing one reply (an interim "100 Continue" counts as part of the body).
    std::chrono::steady_clock::duration reply_time = std::chrono::seconds(30);
    // Connections served at once.
    std::size_t max_connections = 512;
    // How long a connection must have waited on its client in one phase before
    // it may be closed to make room for a new one.
    std::chrono::steady_clock::duration eviction_patience = std::chrono::seconds(1);
};

// Serves until cancelled; returns only on a start-up failure, with its text.
boost::asio::awaitable<boost::system::result<void, std::string>> run_api_server(
    config::ApiSettings api, storage::MessageStore messages, storage::RuleStore rules,
    std::vector<services::SenderEntry> senders, std::filesystem::path config_path,
    services::TestAlertsFlag test_alerts, services::DeliveryLedger ledger);

// The same with a prepared state (tests: an injected secret store, shorter
// limits). Binds state->settings.host and port; `started` is set once the
// listener is bound, and `reads` made on the message store's file when the
// state has none.
boost::asio::awaitable<boost::system::result<void, std::string>> serve_api(std::shared_ptr<ApiState> state,
                                                                           ConnectionLimits limits = {});

}  // namespace quorvane::api
