#pragma once
// AlertSender: how a feed supervisor and its sessions hand the raw payload of
// each alert event to their relay.
//
// It wraps the relay's handler: each payload goes straight to it, on the feed
// session's strand, as the frame that brings it is handled, with no queue and no
// hop to the relay's task. The handler may keep the payloads it takes until the
// flush: the session flushes once no frame it has read waits to be handled
// (after letting its reader take what the connection already holds), after a
// batch of kIntakeBatch payloads, and when it ends, so a burst is stored in few
// transactions and a single alert at once. The feed session must keep reading
// and answering pings whatever the relay does, so neither the handler nor the
// flush waits for delivery; the flush may block briefly (the relay validates the
// alerts and writes their rows, or has the write-behind list journal them for
// later, then leaves them to its own delivery backlog: services/relay.h).
//
// Move-only; it may live on any thread, but `send` is called by one session at a
// time. Closing (or destroying) the sender releases the handler and what it
// holds; a moved-from sender is closed.

#include <cstddef>
#include <functional>

#include <nlohmann/json.hpp>

namespace quorvane::clients {

// Payloads a session hands on before it flushes, however many frames wait.
inline constexpr std::size_t kIntakeBatch = 64;

class AlertSender {
public:
    // Takes one payload; false when it wants no more (the session then ends).
    using Handler = std::function<bool(nlohmann::json)>;
    // Hands on what the handler has kept; never throws.
    using Flush = std::function<void()>;

    explicit AlertSender(Handler handler, Flush flush = {});
    AlertSender(AlertSender&&) noexcept;
    AlertSender& operator=(AlertSender&&) noexcept;
    AlertSender(const AlertSender&) = delete;
    AlertSender& operator=(const AlertSender&) = delete;
    ~AlertSender();  // flushes and closes the sender

    // Never waits beyond the handler. What the handler returns; false once closed
    // (the payload is dropped).
    bool send(nlohmann::json payload);
    // Hands on the payloads the handler has kept (nothing once closed).
    void flush();
    // No more payloads: what was kept is flushed, then the handler is released.
    void close();

private:
    Handler handler_;
    Flush flush_;
};

}  // namespace quorvane::clients
