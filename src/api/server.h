#pragma once
// The local HTTP interface of the core (routes under /api, the control panel at /
// and the documentation page at /docs).
//
// This build does not contain the HTTP interface yet: run_api_server reports that
// at once as its start-up failure, so the main routine logs the failure and the
// relays run on without it.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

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

}  // namespace quorvane::api
