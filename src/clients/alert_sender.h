#pragma once
// AlertSender: how a feed supervisor and its sessions hand the raw payload of
// each alert event to their relay.
//
// It wraps the relay's handler: each payload goes straight to it, on the feed
// session's strand, as the frame that brings it is handled, with no queue and no
// hop to the relay's task. The feed session must keep reading and answering pings
// whatever the relay does, so the handler never waits for delivery; it may block
// briefly (the relay validates the alert in it and writes its row at once, or
// has the write-behind list journal it for later, then leaves the alert to its
// own delivery backlog: services/relay.h).
//
// Move-only; it may live on any thread, but `send` is called by one session at a
// time. Closing (or destroying) the sender releases the handler and what it
// holds; a moved-from sender is closed.

#include <functional>

#include <nlohmann/json.hpp>

namespace quorvane::clients {

class AlertSender {
public:
    // Takes one payload; false when it wants no more (the session then ends).
    using Handler = std::function<bool(nlohmann::json)>;

    explicit AlertSender(Handler handler);
    AlertSender(AlertSender&&) noexcept;
    AlertSender& operator=(AlertSender&&) noexcept;
    AlertSender(const AlertSender&) = delete;
    AlertSender& operator=(const AlertSender&) = delete;
    ~AlertSender();  // closes the sender

    // Never waits beyond the handler. What the handler returns; false once closed
    // (the payload is dropped).
    bool send(nlohmann::json payload);
    // No more payloads: the handler is released.
    void close();

private:
    Handler handler_;
};

}  // namespace quorvane::clients
