#pragma once
// `SenderEntry`: one entry of the HTTP interface's list of senders, used by the
// test-tip and re-send routes. The main routine builds one per relay, in relay
// order, with a copy of the relay's own StreamElements client (copies share one
// HTTP client and its kept connections, so a relay holds one idle pool).
// Read-only once built.

#include <optional>
#include <string>

#include "clients/streamelements.h"

namespace quorvane::services {

struct SenderEntry {
    std::optional<std::string> user_tag;  // absent in single-user mode
    clients::StreamElementsClient client;
};

}  // namespace quorvane::services
