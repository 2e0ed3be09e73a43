#pragma once
// Which service endpoints the core's HTTPS clients talk to.
//
// The shipped Quorvane-core links endpoints.cpp: the built-in StreamElements and
// Tipply look-up endpoints with the built-in roots and pins. The test-hooks build
// (Quorvane-core-testhooks, never shipped) links endpoints_testhooks.cpp instead,
// which reads local endpoints from QUORVANE_TEST_SE_URL,
// QUORVANE_TEST_TIPPLY_EMAIL_URL and QUORVANE_TEST_CA_FILE (the last one also
// trusted by wss:// feed connections).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/streamelements.h"
#include "clients/tipply_email.h"
#include "net/trust_preparation.h"

namespace quorvane::core {

clients::StreamElementsClient make_streamelements_client(std::string channel_id, std::string jwt,
                                                         std::string fallback_email,
                                                         std::chrono::nanoseconds timeout, std::uint32_t retries);

clients::TipplyEmailClient make_tipply_email_client(bool enabled, std::string cf_clearance, std::string auth_token);

// What wss:// feed connections trust: none = the built-in roots and pins.
std::optional<net::TrustPolicy> feed_trust_policy();

// What the clients above will ask `pinned_client_config` for, in the order the
// start-up makes them (the look-up client first): the start-up prepares it ahead.
std::vector<net::TrustPreparation::Target> client_trust_targets();

}  // namespace quorvane::core
