/*
 * Tests `notify_desktop` against a process-wide fake notification bus and a log capture, which
 * both must be available or each test is skipped. One test checks the exact arguments of the
 * single Notify call, and another checks that switched-off notifications neither call the bus nor
 * log. A third breaks the bus in three ways and expects one DEBUG line per failure, and the last
 * holds the bus's answers to show that calls queue without blocking and are later sent in order.
 * `BusAddressOverride` redirects the session bus address for one scope and restores it afterwards.
 */
#include "platform/desktop.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/fake_notification_bus.h"
#include "support/log_capture.h"

namespace {

using relaytest::FakeNotificationBus;
using qvtest::LogCapture;
using namespace std::chrono_literals;

// Prefix of the log line written when a notification could not be delivered; tests count lines
// carrying it before and after a call to see whether exactly one failure was logged.
constexpr const char* kUnavailable = "Powiadomienie systemowe niedostępne: ";
// Several calls that time out one after another, on a slow machine.
constexpr auto kAnswerLimit = 30s;

// The capture is synced before counting, so the count is taken only after the capture has been
// brought up to date.
std::size_t unavailable_lines() {
    LogCapture::instance().sync();
    return LogCapture::instance().matching(kUnavailable).size();
}

// Points this process's session bus somewhere else for the life of the object.
class BusAddressOverride {
public:
    // The old value is kept only if the variable was set at all, so the destructor can tell
    // "unset" apart from "set to an empty string".
    explicit BusAddressOverride(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    // Restoring the old address, or removing the variable, keeps later tests on the fake bus.
    ~BusAddressOverride() {
        if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    // Holds nullopt when the variable was absent before the override.
    std::optional<std::string> old_;
};

class DesktopNotification : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LogCapture::instance().active()) GTEST_SKIP() << "another logger owns this process's log lines";
        if (!FakeNotificationBus::instance().available())
            GTEST_SKIP() << "no private session bus: " << FakeNotificationBus::instance().why();
    }
    FakeNotificationBus& bus() { return FakeNotificationBus::instance(); }
};

// The body keeps `<b>`, `&` and quotes exactly as given, so no escaping is applied to it; the
// other fields are the fixed values: replaces_id 0, no icon, no actions, no hints, and expiry -1.
TEST_F(DesktopNotification, SendsTheNotifyCallWithTheFixedArgumentsAndTheBodyUnescaped) {
    const std::size_t before = bus().call_count();
    quorvane::platform::notify_desktop(true, "Nowa wiadomość Tipply", "od <b>Jan</b> & \"co\"");
    // This is an assert and not an expect, because `calls().back()` below must be the call just
    // made.
    ASSERT_EQ(bus().call_count(), before + 1);
    const auto call = bus().calls().back();
    EXPECT_EQ(call.app_name, "Quorvane");
    EXPECT_EQ(call.replaces_id, 0u);
    EXPECT_EQ(call.icon, "");
    EXPECT_EQ(call.summary, "Nowa wiadomość Tipply");
    EXPECT_EQ(call.body, "od <b>Jan</b> & \"co\"");
    EXPECT_TRUE(call.actions.empty());
    EXPECT_EQ(call.hint_count, 0u);
    EXPECT_EQ(call.expiry, -1);
}

// With the first argument false, nothing may reach the bus or the log, both inside an override
// that would make any connection attempt fail and log, and outside it.
TEST_F(DesktopNotification, SwitchedOffTouchesNoBus) {
    const std::size_t calls = bus().call_count();
    const std::size_t failures = unavailable_lines();
    {
        // Were a connection attempted, this address would produce the DEBUG line.
        BusAddressOverride nowhere("unix:path=/nonexistent-quorvane-test/bus");
        quorvane::platform::notify_desktop(false, "Błąd Quorvane", "Nie przekazano alertu 12345678");
    }
    quorvane::platform::notify_desktop(false, "Quorvane", "Moduły uruchomione");
    EXPECT_EQ(bus().call_count(), calls);
    EXPECT_EQ(unavailable_lines(), failures);
}

// Each case breaks the bus, sends one notification, waits until the queue drains and then mends
// the bus; each must add exactly one DEBUG line that carries error text after the prefix.
TEST_F(DesktopNotification, EveryFailureEndsInOneDebugLine) {
    struct Case {
        const char* label;
        std::function<void()> break_it;
        std::function<void()> mend_it;
    };
    // Declared outside the lambdas so that `break_it` installs the override and `mend_it` resets
    // it, which restores the environment.
    std::unique_ptr<BusAddressOverride> override;
    const std::vector<Case> cases = {
        {"no session bus", [&] { override = std::make_unique<BusAddressOverride>("unix:path=/nonexistent-quorvane-test/bus"); },
         [&] { override.reset(); }},
        {"no notification service", [&] { bus().set_service_present(false); },
         [&] { bus().set_service_present(true); }},
        {"service never answers", [&] { bus().hold_answers(true); }, [&] { bus().hold_answers(false); }},
    };
    for (const auto& c : cases) {
        const std::size_t before = unavailable_lines();
        c.break_it();
        quorvane::platform::notify_desktop(true, "Quorvane", "Moduły uruchomione");
        // The wait is bounded by `kAnswerLimit` because the "never answers" case ends only when
        // the call times out.
        ASSERT_TRUE(quorvane::platform::wait_for_queued_notifications(kAnswerLimit)) << c.label;
        // The bus is mended only after the queue has drained, so the failure is logged while the
        // bus is still broken.
        c.mend_it();
        LogCapture::instance().sync();
        auto lines = LogCapture::instance().matching(kUnavailable);
        ASSERT_EQ(lines.size(), before + 1) << c.label;
        EXPECT_EQ(lines.back().level, "DEBUG") << c.label;
        // A message longer than the prefix alone shows that the underlying error text was
        // appended.
        EXPECT_GT(lines.back().message.size(), std::string(kUnavailable).size()) << c.label << ": error text missing";
    }
    // The bus works again afterwards.
    const std::size_t calls = bus().call_count();
    // One more call after all three cases shows that mending each case left the bus fully usable.
    quorvane::platform::notify_desktop(true, "Quorvane", "Moduły uruchomione");
    EXPECT_EQ(bus().call_count(), calls + 1);
}

// While answers are held, five calls must return at once: no failure line may appear yet, even
// though the first call is already hanging on the bus.
TEST_F(DesktopNotification, QueuesAtOnceWhileTheServiceHangsAndSendsEverythingInOrder) {
    const std::size_t before = bus().call_count();
    const std::size_t failures = unavailable_lines();
    bus().hold_answers(true);
    std::vector<std::string> bodies;
    for (int i = 1; i <= 5; ++i) {
        bodies.push_back("od Widz" + std::to_string(i));
        quorvane::platform::notify_desktop(true, "Nowa wiadomość Tipply", bodies.back());
    }
    // Five notifications queued while the first call hangs: not one call has
    // ended yet (each would wait kNotifyCallTimeout for its answer).
    EXPECT_EQ(unavailable_lines(), failures) << "notify_desktop waited for the bus";

    // The hanging call ends at its time-out in the DEBUG line; the rest follow.
    EXPECT_TRUE(qvtest::wait_until([&] { return unavailable_lines() > failures; }, kAnswerLimit));
    // Answers are released only after the first call has timed out; the four queued calls follow
    // it.
    bus().hold_answers(false);
    const auto calls = bus().calls();
    // The hung call counts as well, since the fake bus records it on receipt, so the count rises
    // by five; the assert guards the indexing below.
    ASSERT_EQ(calls.size(), before + bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(calls[before + i].summary, "Nowa wiadomość Tipply");
        EXPECT_EQ(calls[before + i].body, bodies[i]);
    }
}

}  // namespace
