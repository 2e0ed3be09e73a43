#pragma once
// `TestAlertsFlag`: whether test alerts are passed on to StreamElements.
//
// A reference-counted handle of one atomic boolean, created by the main routine
// from `forward_test_alerts`. Relays read it (once per test alert); the HTTP
// interface reads and sets it. Lives in memory only. Lock-free: written with
// single stores and read with single loads from any thread; no other data is
// published through it.

#include <atomic>
#include <memory>

namespace quorvane::services {

using TestAlertsFlag = std::shared_ptr<std::atomic<bool>>;

inline TestAlertsFlag make_test_alerts_flag(bool initial) {
    return std::make_shared<std::atomic<bool>>(initial);
}

}  // namespace quorvane::services
