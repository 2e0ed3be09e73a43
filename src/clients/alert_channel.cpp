/*
 * Both ends share one AlertQueue whose item limit is the largest size_t, so a push is refused only
 * once the queue is closed. A sender made with a handler bypasses the queue entirely. Closing the
 * sender marks the sending side closed, so the receiver drains what is queued and then gets none.
 * Closing the receiver drops what is queued and makes later sends fail.
 */
#include "clients/alert_channel.h"

#include <limits>
#include <utility>

#include "clients/async_queue.h"

namespace quorvane::clients {

namespace {
// The channel's limit: none (see the header).
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
}  // namespace

// A named struct rather than an alias, so the header can forward-declare it.
struct AlertQueue : AsyncQueue<nlohmann::json> {
    using AsyncQueue::AsyncQueue;
};

AlertSender::AlertSender(std::shared_ptr<AlertQueue> queue) : queue_(std::move(queue)) {}
AlertSender::AlertSender(Handler handler) : handler_(std::move(handler)) {}
AlertSender::AlertSender(AlertSender&&) noexcept = default;
// Closes this end before taking the other's, so the queue it held sees its sender end; the
// moved-from handler is cleared because a moved-from std::function need not be empty.
AlertSender& AlertSender::operator=(AlertSender&& other) noexcept {
    if (this != &other) {
        close();
        queue_ = std::move(other.queue_);
        handler_ = std::move(other.handler_);
        other.handler_ = nullptr;
    }
    return *this;
}
AlertSender::~AlertSender() { close(); }

bool AlertSender::send(nlohmann::json payload) {
    if (handler_) return handler_(std::move(payload));
    if (!queue_) return false;
    // With the unbounded limit the queue never reports full, so false means the receiver has
    // closed the queue.
    return queue_->try_push(payload, kUnbounded) == AlertQueue::Push::pushed;
}

void AlertSender::close() {
    if (queue_) queue_->close_sending();
    queue_.reset();
    handler_ = nullptr;
}

AlertReceiver::AlertReceiver(std::shared_ptr<AlertQueue> queue) : queue_(std::move(queue)) {}
AlertReceiver::AlertReceiver(AlertReceiver&&) noexcept = default;
AlertReceiver& AlertReceiver::operator=(AlertReceiver&& other) noexcept {
    if (this != &other) {
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}
AlertReceiver::~AlertReceiver() { close(); }

// A moved-from or closed receiver has no queue and ends at once.
boost::asio::awaitable<std::optional<nlohmann::json>> AlertReceiver::receive() {
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->pop();
}

void AlertReceiver::close() {
    if (queue_) queue_->close_receiving();
    queue_.reset();
}

AlertChannelEnds make_alert_channel(boost::asio::any_io_executor executor) {
    auto queue = std::make_shared<AlertQueue>(executor, kUnbounded);
    return AlertChannelEnds{AlertSender(queue), AlertReceiver(queue)};
}

}  // namespace quorvane::clients
