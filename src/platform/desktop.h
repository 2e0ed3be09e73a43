#pragma once
// Desktop notifications over the user's session message bus (freedesktop
// Desktop Notifications, org.freedesktop.Notifications.Notify).
//
// A notification is a courtesy: `notify_desktop` never reports failure to its
// caller. Every failure (no session bus, no notification service, a bus or reply
// error, the call timing out) ends in one DEBUG line
// "Powiadomienie systemowe niedostępne: {}" (target quorvane::platform::desktop).
//
// The call is blocking: it opens its own bus connection, sends the call, waits at
// most kNotifyCallTimeout for the answer and drops the connection. Stateless; any
// thread may call it, calls from several threads are independent.

#include <chrono>
#include <string_view>

namespace quorvane::platform {

// How long one Notify call may wait for the bus to answer.
inline constexpr std::chrono::seconds kNotifyCallTimeout{3};

// Shows one notification: application name "Quorvane", replaces id 0, no icon,
// `summary`, `body` unchanged (markup is not escaped), no actions, no hints,
// expiry -1. With `enabled` false returns at once without touching the bus.
void notify_desktop(bool enabled, std::string_view summary, std::string_view body);

}  // namespace quorvane::platform
