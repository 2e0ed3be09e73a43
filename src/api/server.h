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
// Limits on every connection: the request head must arrive within 30 s and
// hold at most 64 KiB; bodies of at most 2 MiB are read; at most 512
// connections are served at once (further ones wait in the backlog); a failed
// accept is retried after 1 s.
//
// While no API key is configured, requests under /api are refused with 403
// {"error":"forbidden_origin"} when their Origin is not one of the server's own
// origins, and with 403 {"error":"forbidden_host"} when their Host is neither a
// loopback name or address nor the configured host. A non-loopback listening
// address without an API key is refused at start (an ERROR log line; the
// function then returns success without serving, so the caller logs nothing more).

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

// Serves until cancelled; returns only on a start-up failure, with its text.
boost::asio::awaitable<boost::system::result<void, std::string>> run_api_server(
    config::ApiSettings api, storage::MessageStore messages, storage::RuleStore rules,
    std::vector<services::SenderEntry> senders, std::filesystem::path config_path,
    services::TestAlertsFlag test_alerts);

// The same with a prepared state (tests: an injected secret store). Binds
// state->settings.host and port; `started` is set once the listener is bound.
boost::asio::awaitable<boost::system::result<void, std::string>> serve_api(std::shared_ptr<ApiState> state);

}  // namespace quorvane::api
