/*
 * Gives the shipped build's endpoint choices. Both factories pass their arguments unchanged to the
 * client constructors, which then use their built-in endpoints. Feed connections get no trust
 * override. The trust targets name the same two built-in hosts, each with the built-in policy.
 */
#include "bin/core/endpoints.h"

namespace quorvane::core {

clients::StreamElementsClient make_streamelements_client(std::string channel_id, std::string jwt,
                                                         std::string fallback_email,
                                                         std::chrono::nanoseconds timeout, std::uint32_t retries) {
    return clients::new_streamelements_client(std::move(channel_id), std::move(jwt), std::move(fallback_email),
                                              timeout, retries);
}

clients::TipplyEmailClient make_tipply_email_client(bool enabled, std::string cf_clearance, std::string auth_token) {
    return clients::new_tipply_email_client(enabled, std::move(cf_clearance), std::move(auth_token));
}

std::optional<net::TrustPolicy> feed_trust_policy() { return std::nullopt; }

std::vector<net::TrustPreparation::Target> client_trust_targets() {
    return {
        {clients::builtin_tipply_email_endpoint().host, net::builtin_trust_policy()},
        {clients::builtin_streamelements_endpoint().host, net::builtin_trust_policy()},
    };
}

}  // namespace quorvane::core
