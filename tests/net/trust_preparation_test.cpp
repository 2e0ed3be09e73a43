#include "net/trust_preparation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/local_tls_server.h"

namespace {

using namespace quorvane::net;
using namespace std::chrono_literals;

const std::string kSetupFailure =
    "Nie udało się przygotować weryfikatora TLS dla Host.Example.: błąd weryfikatora qv-cert-verifier: "
    "brak certyfikatów zaufanych\n";

std::vector<TrustPreparation::Target> failing_targets() {
    return {{"Host.Example.", local_trust_policy("no certificates here")}};
}

TEST(TrustPreparation, FailureEndsTheProcessOnlyOnceRequired) {
    // Before `require` a failure changes nothing: the run may still end with a
    // status of its own (here 42, after the preparing thread is done).
    auto unrequired = qvtest::tls::run_in_child([] {
        { TrustPreparation preparation(failing_targets()); }
        _exit(42);
    });
    EXPECT_EQ(unrequired.exit_code, 42);
    EXPECT_EQ(unrequired.err, "");

    // Required at once (the failure may not be found yet: the preparing thread
    // ends the process) or well after it was found (require ends it): status 8
    // and the line either way.
    for (auto delay : {0ms, 200ms}) {
        auto required = qvtest::tls::run_in_child([delay] {
            TrustPreparation preparation(failing_targets());
            std::this_thread::sleep_for(delay);
            preparation.require();
            std::this_thread::sleep_for(5s);
            _exit(3);  // not reached
        });
        EXPECT_EQ(required.exit_code, 8) << delay.count() << " ms";
        EXPECT_EQ(required.err, kSetupFailure) << delay.count() << " ms";
    }
}

TEST(TrustPreparation, PreparedMaterialIsWhatClientsTake) {
    qvtest::tls::TestPki pki;
    const TrustPolicy local = local_trust_policy(pki.ca.pem(), {{"localhost", false, {pki.leaf.pin()}}});
    {
        TrustPreparation preparation({{"localhost", local}, {"127.0.0.1", local}});
        preparation.require();
    }
    const TlsConfig pinned = LazyTlsConfig("localhost", local).get();
    EXPECT_EQ(pinned, pinned_client_config("localhost", local));
    EXPECT_NE(pinned, pinned_client_config("127.0.0.1", local));
}

}  // namespace
