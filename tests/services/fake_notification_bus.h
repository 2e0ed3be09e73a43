#pragma once
// A private D-Bus session bus with a fake org.freedesktop.Notifications service,
// for tests of desktop notifications.
//
// `instance()` starts `dbus-daemon` on a socket in a temporary directory, points
// DBUS_SESSION_BUS_ADDRESS of this process at it, and serves Notify on its own
// sdbus-c++ connection, recording every call. It lives until the process exits.
// `calls()` and `call_count()` first wait (a bounded time) until every
// notification queued before them has had its answer, so they see what the code
// under test has sent so far.
// When the daemon or the service cannot be started, `available()` is false and
// `why()` says why; callers skip with that message.

#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/desktop.h"
#include "support/test_support.h"

namespace relaytest {

struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::size_t hint_count = 0;
    std::int32_t expiry = 0;
};

class FakeNotificationBus {
public:
    static FakeNotificationBus& instance() {
        static FakeNotificationBus bus;
        return bus;
    }

    bool available() const { return available_; }
    const std::string& why() const { return why_; }
    const std::string& address() const { return address_; }

    std::vector<NotifyCall> calls() const {
        quorvane::platform::wait_for_queued_notifications(kSettleLimit);
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t call_count() const {
        quorvane::platform::wait_for_queued_notifications(kSettleLimit);
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    // While held, Notify does not answer (until released or 20 s passed).
    void hold_answers(bool hold) {
        {
            std::lock_guard lock(mutex_);
            hold_ = hold;
        }
        released_.notify_all();
    }

    // Gives up / takes back the service name: without it, calls find no service.
    void set_service_present(bool present) {
        if (present) connection_->requestName(kService);
        else connection_->releaseName(kService);
    }

    ~FakeNotificationBus() {
        hold_answers(false);
        if (connection_) connection_->leaveEventLoop();
        object_.reset();
        connection_.reset();
    }

private:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    // Several timed-out calls in a row, on a slow machine.
    static constexpr std::chrono::seconds kSettleLimit{30};

    FakeNotificationBus() {
        std::string socket = (dir_.path() / "bus").string();
        address_ = "unix:path=" + socket;
        qvtest::ProcessOptions opts;
        opts.args = {"--session", "--nofork", "--nopidfile", "--address=" + address_, "--print-address=1"};
        opts.timeout = std::chrono::hours(24);
        try {
            daemon_ = std::make_unique<qvtest::Child>("/usr/bin/dbus-daemon", opts);
        } catch (const std::exception& e) {
            why_ = std::string("dbus-daemon cannot be started: ") + e.what();
            return;
        }
        if (!daemon_->wait_for_out("unix:path=", std::chrono::seconds(10))) {
            why_ = "dbus-daemon did not come up: " + daemon_->err();
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        try {
            connection_ = sdbus::createSessionBusConnectionWithAddress(address_);
            connection_->requestName(kService);
            object_ = sdbus::createObject(*connection_, "/org/freedesktop/Notifications");
            object_->registerMethod("Notify")
                .onInterface(kService)
                .implementedAs([this](const std::string& app, const std::uint32_t& replaces, const std::string& icon,
                                      const std::string& summary, const std::string& body,
                                      const std::vector<std::string>& actions,
                                      const std::map<std::string, sdbus::Variant>& hints,
                                      const std::int32_t& expiry) -> std::uint32_t {
                    std::unique_lock lock(mutex_);
                    calls_.push_back({app, replaces, icon, summary, body, actions, hints.size(), expiry});
                    released_.wait_for(lock, std::chrono::seconds(20), [this] { return !hold_; });
                    return static_cast<std::uint32_t>(calls_.size());
                });
            object_->finishRegistration();
            connection_->enterEventLoopAsync();
        } catch (const std::exception& e) {
            why_ = std::string("fake notification service cannot be started: ") + e.what();
            object_.reset();
            connection_.reset();
            return;
        }
        available_ = true;
    }

    qvtest::TempDir dir_;
    std::unique_ptr<qvtest::Child> daemon_;
    std::string address_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    bool available_ = false;
    std::string why_;
    mutable std::mutex mutex_;  // guards calls_, hold_
    std::condition_variable released_;
    std::vector<NotifyCall> calls_;
    bool hold_ = false;
};

}  // namespace relaytest
