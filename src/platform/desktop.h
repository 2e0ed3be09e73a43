#pragma once
// Desktop notifications over the user's session message bus (freedesktop
// Desktop Notifications, org.freedesktop.Notifications.Notify).
//
// A notification is a courtesy: `notify_desktop` never reports failure to its
// caller. Every failure (no session bus, no notification service, a bus or reply
// error, the call timing out, a full queue) ends in one DEBUG line
// "Powiadomienie systemowe niedostępne: {}" (target quorvane::platform::desktop).
//
// `notify_desktop` only queues: the process's notifier thread sends the queued
// notifications one after another, in the order they were queued, so a bus that
// is slow or never answers costs the notifications and nothing else (the relays'
// and the API's shared threads never wait on it). Each call opens its own bus
// connection, waits at most kNotifyCallTimeout for the answer and drops the
// connection. The thread starts with the first enabled notification and is never
// joined: the process may end at any moment (notifications still queued are
// lost; one in flight holds nothing up). Any thread may call either function.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quorvane::platform {

// How long one Notify call may wait for the bus to answer.
inline constexpr std::chrono::seconds kNotifyCallTimeout{3};

// Notifications that may wait for the notifier; one more is dropped (with the
// DEBUG line). With a service that never answers one leaves every
// kNotifyCallTimeout, so a longer queue would only show stale news later.
inline constexpr std::size_t kNotifyQueueCapacity = 128;

// Queues one notification and returns at once: application name "Quorvane",
// replaces id 0, no icon, `summary`, `body` unchanged (markup is not escaped),
// no actions, no hints, expiry -1. With `enabled` false returns at once without
// queueing, starting or touching anything.
void notify_desktop(bool enabled, std::string_view summary, std::string_view body);

// Waits until every notification queued before this call has been sent or has
// failed, at most `limit`; true when that happened (at once when none was ever
// queued). For tests and callers that must know the bus has had its say.
bool wait_for_queued_notifications(std::chrono::milliseconds limit);

}  // namespace quorvane::platform
