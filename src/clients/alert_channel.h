#pragma once
// AlertChannel: the queue of raw alert payloads from one feed supervisor (its
// only sender) to one relay (its only receiver).
//
// Handing a payload on never waits: the channel has no capacity limit, so a
// relay that falls behind (a slow tips service) can never hold up the feed
// session, which must keep reading and answering pings whatever the relay does.
// The relay stores each payload as soon as it takes it, so the channel stays
// short in practice.
//
// A sending end may instead be made with a handler: each payload then goes
// straight to it, on the feed session's strand, as the frame is handled, with
// no queue and no hop to the receiving task (the relay stores each alert so,
// on arrival). The handler must not wait; it may block briefly.
//
// `make_alert_channel` gives the two ends; each is move-only and may live on any
// thread / executor. Dropping (or closing) the sending end closes the channel for
// the receiver once the payloads already queued are taken; dropping the receiving
// end makes every later `send` report a closed channel. `receive` is awaitable
// and cancellable (terminal cancellation of the awaiting task); a cancelled
// `receive` takes nothing.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace quorvane::clients {

struct AlertQueue;  // shared state of both ends (alert_channel.cpp)

class AlertSender {
public:
    // Takes one payload; false when it wants no more (the session then ends).
    using Handler = std::function<bool(nlohmann::json)>;

    explicit AlertSender(std::shared_ptr<AlertQueue> queue);
    explicit AlertSender(Handler handler);
    AlertSender(AlertSender&&) noexcept;
    AlertSender& operator=(AlertSender&&) noexcept;
    AlertSender(const AlertSender&) = delete;
    AlertSender& operator=(const AlertSender&) = delete;
    ~AlertSender();  // closes the sending side

    // Never waits. False when the receiving end is gone (the payload is
    // dropped), or what the handler returns.
    bool send(nlohmann::json payload);
    // No more payloads; the receiver drains what is queued, then sees the end.
    // A handler is dropped.
    void close();

private:
    std::shared_ptr<AlertQueue> queue_;
    Handler handler_;
};

class AlertReceiver {
public:
    explicit AlertReceiver(std::shared_ptr<AlertQueue> queue);
    AlertReceiver(AlertReceiver&&) noexcept;
    AlertReceiver& operator=(AlertReceiver&&) noexcept;
    AlertReceiver(const AlertReceiver&) = delete;
    AlertReceiver& operator=(const AlertReceiver&) = delete;
    ~AlertReceiver();  // closes the receiving side, dropping what is queued

    // The next payload, waiting while the channel is empty; none once the
    // sending end is gone and every queued payload was taken.
    boost::asio::awaitable<std::optional<nlohmann::json>> receive();
    // Stops taking payloads: queued ones are dropped, senders see the end.
    void close();

private:
    std::shared_ptr<AlertQueue> queue_;
};

struct AlertChannelEnds {
    AlertSender sender;
    AlertReceiver receiver;
};

// `executor` only serves the channel's internal wake-ups; any executor will do.
AlertChannelEnds make_alert_channel(boost::asio::any_io_executor executor);

}  // namespace quorvane::clients
