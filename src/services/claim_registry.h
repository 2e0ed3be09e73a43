#pragma once
// The claim registry: what this process knows in memory about the delivery of
// alert ids, shared by every relay and the HTTP interface's re-send.
//
// It holds, per alert id, whether a delivery of it is in progress (and whose:
// a relay's or a re-send's) and, while the id's rows may not be written to the
// database yet, the outcome this run reached for it (delivered, or delivered
// nowhere and released). An id leaves the registry once nothing holds it: no
// delivery in progress and no write of it still waiting (see write_behind.h).
// For every id it does not hold, the de-duplication store is the truth.
// It also keeps the fingerprint of the last donation delivered in this run, for
// the duplicate lock.
//
// One `ClaimRegistry` per process, handed out as `std::shared_ptr`; every
// member function takes its mutex for its own duration only, so any thread may
// call it. Nothing here fails or blocks for long.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::services {

class ClaimRegistry {
public:
    enum class Holder { relay, resend };
    // What this run settled for an id whose rows may still be unwritten.
    enum class Outcome { unknown, delivered, released };

    struct Hold {
        enum class Status { taken, held_by_relay, held_by_resend };
        Status status = Status::taken;
        // When taken: what this run knew of the id before (unknown: ask the store).
        Outcome known = Outcome::unknown;
    };

    // Takes the id for a delivery by `holder`, unless a delivery of it is in
    // progress already (then nothing changes and the status names the holder).
    Hold take(std::string_view alert_id, Holder holder);

    // Ends the caller's delivery of the id. With an outcome, that is now what
    // this run knows of the id; without one, what it knew before stays (a
    // duplicate, a failed re-send).
    void finish(std::string_view alert_id, std::optional<Outcome> outcome);

    // A write about the id waits in the write-behind list / has been written.
    // A waiting write that settles the id's delivery gives its outcome: that is
    // what this run knows of the id until the write is made.
    void hold_write(std::string_view alert_id, std::optional<Outcome> settled = std::nullopt);
    void release_write(std::string_view alert_id);

    // A relay's tip of an id it holds is about to be sent: true, unless the
    // stop has begun (then the tip is not sent and the claim is released).
    bool begin_tip(std::string_view alert_id);
    // The stop: from now on no tip begins; returns the ids held by a relay
    // whose tip never began (their claims are to be released).
    std::vector<std::string> close_for_stop();
    bool stopping() const;
    // Waits at most `limit` until no tip that began is still on its way (its
    // delivery finished, one way or the other).
    void wait_for_tips(std::chrono::milliseconds limit);

    // The duplicate lock's fingerprint: the last one delivered in this run.
    void set_last_fingerprint(std::string fingerprint);
    std::optional<std::string> last_fingerprint() const;

    // Ids held at the moment (for tests and checks).
    std::size_t size() const;

private:
    struct Entry {
        std::optional<Holder> holder;  // a delivery in progress
        bool tip_begun = false;        // the holder's tip is on its way (begin_tip)
        Outcome outcome = Outcome::unknown;
        std::int64_t waiting_writes = 0;
    };
    void forget_if_unused(std::unordered_map<std::string, Entry>::iterator entry);

    mutable std::mutex mutex_;  // guards entries_, last_fingerprint_ and stopping_
    std::condition_variable finished_;  // a delivery finished
    std::unordered_map<std::string, Entry> entries_;
    std::optional<std::string> last_fingerprint_;
    bool stopping_ = false;  // close_for_stop was called
};

// A delivery's hold of an id it took with ClaimRegistry::take (a relay's or a
// re-send's): ended with the outcome given to finish(), or without one when the
// delivery ends any other way (a duplicate, a failure that changes nothing, a
// cancellation). The registry must outlive it.
class HeldClaim {
public:
    HeldClaim(ClaimRegistry& claims, std::string alert_id) : claims_(&claims), alert_id_(std::move(alert_id)) {}
    HeldClaim(const HeldClaim&) = delete;
    HeldClaim& operator=(const HeldClaim&) = delete;
    ~HeldClaim() {
        if (claims_) claims_->finish(alert_id_, std::nullopt);
    }
    void finish(ClaimRegistry::Outcome outcome) {
        claims_->finish(alert_id_, outcome);
        claims_ = nullptr;
    }

private:
    ClaimRegistry* claims_;  // null once finished
    std::string alert_id_;
};

}  // namespace quorvane::services
