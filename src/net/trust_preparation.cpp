#include "net/trust_preparation.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

namespace quorvane::net {

struct TrustPreparation::State {
    struct Failure {
        std::string host;
        std::string error;
    };

    explicit State(std::vector<Target> t) : targets(std::move(t)) {}

    const std::vector<Target> targets;
    std::mutex mutex;  // guards required and failure
    bool required = false;
    std::optional<Failure> failure;

    // Prepares every target; a failure ends the process when the run requires
    // the material already, else it waits for `require`.
    void prepare() {
        for (const auto& target : targets) {
            auto built = build_client_config(target.host, target.policy);
            if (auto* error = std::get_if<std::string>(&built)) {
                std::unique_lock lock(mutex);
                failure = Failure{target.host, *error};
                if (!required) return;
                lock.unlock();
                exit_tls_setup_failed(target.host, *error);
            }
        }
    }

    // Marks the material required; the failure found so far, if any.
    std::optional<Failure> require() {
        std::lock_guard lock(mutex);
        required = true;
        return failure;
    }
};

TrustPreparation::TrustPreparation(std::vector<Target> targets)
    : state_(std::make_shared<State>(std::move(targets))) {
    try {
        thread_ = std::thread([state = state_] { state->prepare(); });
    } catch (const std::system_error&) {
        // No thread: `require` prepares on the main routine, as a start without
        // this head start would.
    }
}

TrustPreparation::~TrustPreparation() { wait(); }

void TrustPreparation::wait() {
    if (thread_.joinable()) thread_.join();
}

void TrustPreparation::require() {
    auto failure = state_->require();
    if (failure) {
        // The preparing thread stopped at that failure: nothing is left running
        // when the process ends.
        wait();
        exit_tls_setup_failed(failure->host, failure->error);
    }
    if (!thread_.joinable()) state_->prepare();
}

}  // namespace quorvane::net
