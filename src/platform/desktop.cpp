#include "platform/desktop.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "util/log.h"

namespace quorvane::platform {
namespace {

constexpr const char* kTarget = "quorvane::platform::desktop";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Quorvane";
constexpr std::int32_t kServerDefaultExpiry = -1;

void log_unavailable(std::string_view why) {
    QV_DEBUG(kTarget, "Powiadomienie systemowe niedostępne: {}", why);
}

void send_notify(const std::string& summary, const std::string& body) {
    // A connection of our own per call: nothing outlives the call, so a session
    // bus that restarts between notifications costs nothing. Its set-up runs on
    // the notifier's thread, where it keeps no one else waiting.
    auto connection = sdbus::createSessionBusConnection();
    connection->setMethodCallTimeout(kNotifyCallTimeout);
    auto proxy = sdbus::createProxy(*connection, kService, kObjectPath);

    const std::vector<std::string> actions;
    const std::map<std::string, sdbus::Variant> hints;
    std::uint32_t notification_id = 0;
    proxy->callMethod("Notify")
        .onInterface(kInterface)
        .withArguments(std::string(kAppName), std::uint32_t{0}, std::string(), summary, body, actions,
                       hints, kServerDefaultExpiry)
        .withTimeout(kNotifyCallTimeout)
        .storeResultsTo(notification_id);
}

void send_or_log(const std::string& summary, const std::string& body) noexcept {
    try {
        send_notify(summary, body);
    } catch (const sdbus::Error& e) {
        // sdbus::Error::what() already reads "[name] message".
        log_unavailable(e.what());
    } catch (const std::exception& e) {
        log_unavailable(e.what());
    } catch (...) {
        log_unavailable("nieznany błąd magistrali D-Bus");
    }
}

struct Notification {
    std::string summary;
    std::string body;
};

// One thread that sends the queued notifications in order. Made once and never
// destroyed: its thread is detached, so an exit (or a Notify that hangs while the
// process ends) waits for nothing.
class Notifier {
public:
    // Throws std::system_error when the thread cannot be started.
    Notifier() { std::thread([this] { run(); }).detach(); }
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // False when the queue is full (the notification is not queued).
    bool post(Notification notification) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= kNotifyQueueCapacity) return false;
            queue_.push_back(std::move(notification));
            ++queued_;
        }
        queued_wake_.notify_one();
        return true;
    }

    bool wait_until_sent(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = queued_;
        return sent_wake_.wait_for(lock, limit, [&] { return finished_ >= target; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_wake_.wait(lock, [this] { return !queue_.empty(); });
            Notification next = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            send_or_log(next.summary, next.body);
            lock.lock();
            ++finished_;
            sent_wake_.notify_all();
        }
    }

    std::mutex mutex_;  // guards queue_, queued_, finished_
    std::condition_variable queued_wake_;  // for the thread: a notification was queued
    std::condition_variable sent_wake_;    // for waiters: a notification was sent or failed
    std::deque<Notification> queue_;
    std::uint64_t queued_ = 0;    // notifications ever queued
    std::uint64_t finished_ = 0;  // of those, sent or failed
};

// The process's notifier; made (its thread started) on the first call with
// `start`, else null until then.
Notifier* process_notifier(bool start) {
    static std::mutex mutex;  // guards notifier
    static Notifier* notifier = nullptr;
    std::lock_guard lock(mutex);
    if (!notifier && start) notifier = std::make_unique<Notifier>().release();
    return notifier;
}

}  // namespace

void notify_desktop(bool enabled, std::string_view summary, std::string_view body) {
    if (!enabled) return;
    try {
        if (!process_notifier(true)->post({std::string(summary), std::string(body)}))
            log_unavailable(fmt::format("kolejka powiadomień jest pełna ({})", kNotifyQueueCapacity));
    } catch (const std::exception& e) {
        // No thread for the notifier (tried again with the next notification), or no memory.
        log_unavailable(e.what());
    }
}

bool wait_for_queued_notifications(std::chrono::milliseconds limit) {
    Notifier* notifier = process_notifier(false);
    return !notifier || notifier->wait_until_sent(limit);
}

}  // namespace quorvane::platform
