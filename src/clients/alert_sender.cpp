/*
 * Wraps a relay's handler and optional flush. Closing always flushes first and then drops both, so
 * destroying or overwriting a sender hands on what the handler kept.
 */
#include "clients/alert_sender.h"

#include <utility>

namespace quorvane::clients {

AlertSender::AlertSender(Handler handler, Flush flush) : handler_(std::move(handler)), flush_(std::move(flush)) {}

AlertSender::AlertSender(AlertSender&& other) noexcept
    : handler_(std::move(other.handler_)), flush_(std::move(other.flush_)) {
    // A moved-from std::function is not promised to be empty.
    other.handler_ = nullptr;
    other.flush_ = nullptr;
}

AlertSender& AlertSender::operator=(AlertSender&& other) noexcept {
    if (this != &other) {
        // Flushes this sender's kept payloads through its own flush before it takes the other's.
        close();
        handler_ = std::move(other.handler_);
        flush_ = std::move(other.flush_);
        other.handler_ = nullptr;
        other.flush_ = nullptr;
    }
    return *this;
}

AlertSender::~AlertSender() { close(); }

bool AlertSender::send(nlohmann::json payload) {
    // A closed or moved-from sender has no handler, so the payload is dropped.
    if (!handler_) return false;
    return handler_(std::move(payload));
}

void AlertSender::flush() {
    if (flush_) flush_();
}

void AlertSender::close() {
    flush();
    handler_ = nullptr;
    flush_ = nullptr;
}

}  // namespace quorvane::clients
