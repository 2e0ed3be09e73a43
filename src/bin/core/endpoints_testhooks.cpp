// Linked only into Quorvane-core-testhooks, which end-to-end tests run against
// local HTTPS fakes. Each variable that is set replaces one built-in endpoint:
//   QUORVANE_TEST_SE_URL            base of the tips interface (https://127.0.0.1:PORT)
//   QUORVANE_TEST_TIPPLY_EMAIL_URL  the look-up base address
//   QUORVANE_TEST_CA_FILE           PEM roots for those endpoints and for wss://
//                                   feed connections (no pins; the host is
//                                   checked as written in the URL)
#include "bin/core/endpoints.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/url/parse.hpp>

namespace quorvane::core {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

net::TrustPolicy test_trust() {
    net::TrustPolicy trust;
    if (auto file = env("QUORVANE_TEST_CA_FILE")) {
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        trust.anchors_pem = pem.str();
    }
    return trust;
}

net::Endpoint endpoint_for(const std::string& url) {
    net::Endpoint ep;
    ep.base_url = url;
    auto parsed = boost::urls::parse_uri(url);
    if (parsed) ep.host = std::string(parsed->host_address());
    return ep;
}

}  // namespace

clients::StreamElementsClient make_streamelements_client(std::string channel_id, std::string jwt,
                                                         std::string fallback_email,
                                                         std::chrono::nanoseconds timeout, std::uint32_t retries) {
    if (auto url = env("QUORVANE_TEST_SE_URL"))
        return clients::new_streamelements_client(std::move(channel_id), std::move(jwt), std::move(fallback_email),
                                                  timeout, retries, endpoint_for(*url), test_trust());
    return clients::new_streamelements_client(std::move(channel_id), std::move(jwt), std::move(fallback_email),
                                              timeout, retries);
}

clients::TipplyEmailClient make_tipply_email_client(bool enabled, std::string cf_clearance, std::string auth_token) {
    if (auto url = env("QUORVANE_TEST_TIPPLY_EMAIL_URL"))
        return clients::new_tipply_email_client(enabled, std::move(cf_clearance), std::move(auth_token),
                                                endpoint_for(*url), test_trust());
    return clients::new_tipply_email_client(enabled, std::move(cf_clearance), std::move(auth_token));
}

// Without the variable the feed trusts what the shipped program trusts.
std::optional<net::TrustPolicy> feed_trust_policy() {
    if (!env("QUORVANE_TEST_CA_FILE")) return std::nullopt;
    return test_trust();
}

std::vector<net::TrustPreparation::Target> client_trust_targets() {
    auto target = [](const char* variable, net::Endpoint builtin) -> net::TrustPreparation::Target {
        if (auto url = env(variable)) return {endpoint_for(*url).host, test_trust()};
        return {std::move(builtin.host), net::builtin_trust_policy()};
    };
    return {
        target("QUORVANE_TEST_TIPPLY_EMAIL_URL", clients::builtin_tipply_email_endpoint()),
        target("QUORVANE_TEST_SE_URL", clients::builtin_streamelements_endpoint()),
    };
}

}  // namespace quorvane::core
