#pragma once
// The trust material of a run, prepared ahead on a thread of its own.
//
// Parsing the built-in root certificates is the slowest step of a start (tens
// of milliseconds), and nothing before the clients' first connections needs
// it: not the configuration, the secret store, the database nor the local HTTP
// interface. So the core starts preparing the shared configurations its
// clients will use (`build_client_config` for each target, in order) as the
// first thing it does, and never waits for it; clients take their
// configuration at their first connection (`LazyTlsConfig`), which waits only
// while the preparation is still running (the shared trust cache serialises
// the work, so nothing is parsed twice).
//
// Failure: a configuration that cannot be prepared still ends the run with
// status 8 at its start, but only once the run has got as far as making its
// clients (`require`): a console command, a usage or a configuration error
// ends with its own status, whatever the preparation found. From `require` on,
// a failure ends the process at once, from whichever thread sees it last (the
// line of `exit_tls_setup_failed` with the target's host as given).
//
// Threads: construct, `require`, `wait` and destroy on one thread (the main
// routine). The destructor waits for the preparation to end, so a run that
// returns normally never ends while the preparing thread is inside OpenSSL.
// A run that ends through _exit (status 7 or 8, from any thread) leaves no
// finished thread unjoined behind it: `require` joins the thread before it ends
// the process, and the main routine calls `wait` once it has nothing else to do.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tls.h"

namespace quorvane::net {

class TrustPreparation {
public:
    // One configuration to prepare: what `pinned_client_config(host, policy)`
    // of a client will ask for.
    struct Target {
        std::string host;
        TrustPolicy policy;
    };

    // Starts preparing the targets on a new thread. When no thread can be
    // started, `require` prepares them instead (and waits for them).
    explicit TrustPreparation(std::vector<Target> targets);
    ~TrustPreparation();

    TrustPreparation(const TrustPreparation&) = delete;
    TrustPreparation& operator=(const TrustPreparation&) = delete;

    // From now on a failed preparation ends the process with status 8; one that
    // failed already ends it here. Never waits for a preparation still running.
    void require();

    // Waits until the preparation has ended (returns at once when it has).
    void wait();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quorvane::net
