#include "clients/alert_sender.h"

#include <utility>

namespace quorvane::clients {

AlertSender::AlertSender(Handler handler) : handler_(std::move(handler)) {}

AlertSender::AlertSender(AlertSender&& other) noexcept : handler_(std::move(other.handler_)) {
    other.handler_ = nullptr;  // a moved-from std::function is not promised to be empty
}

AlertSender& AlertSender::operator=(AlertSender&& other) noexcept {
    if (this != &other) {
        handler_ = std::move(other.handler_);
        other.handler_ = nullptr;
    }
    return *this;
}

AlertSender::~AlertSender() = default;

bool AlertSender::send(nlohmann::json payload) {
    if (!handler_) return false;
    return handler_(std::move(payload));
}

void AlertSender::close() { handler_ = nullptr; }

}  // namespace quorvane::clients
