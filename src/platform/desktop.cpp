#include "platform/desktop.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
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

void send_notify(const std::string& summary, const std::string& body) {
    // A connection of our own per call: nothing outlives the call, so a bus that
    // goes away between notifications costs nothing.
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

}  // namespace

void notify_desktop(bool enabled, std::string_view summary, std::string_view body) {
    if (!enabled) return;
    try {
        send_notify(std::string(summary), std::string(body));
    } catch (const sdbus::Error& e) {
        // sdbus::Error::what() already reads "[name] message".
        QV_DEBUG(kTarget, "Powiadomienie systemowe niedostępne: {}", e.what());
    } catch (const std::exception& e) {
        QV_DEBUG(kTarget, "Powiadomienie systemowe niedostępne: {}", e.what());
    } catch (...) {
        QV_DEBUG(kTarget, "Powiadomienie systemowe niedostępne: {}", "nieznany błąd magistrali D-Bus");
    }
}

}  // namespace quorvane::platform
