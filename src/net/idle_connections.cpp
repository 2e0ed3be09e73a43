#include "net/idle_connections.h"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <iterator>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace quorvane::net::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Open, nothing to read and no end or error seen (asked without waiting).
bool socket_quiet(tcp::socket& socket) {
    if (!socket.is_open()) return false;
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Hands the heap's free memory back to the system. glibc keeps what a burst
// freed (TLS buffers, parsed bodies) in its arenas for the next allocations,
// so an idle program would otherwise stay at the burst's peak.
void return_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

asio::any_io_executor IdleConnection::executor() const {
    return std::visit([](const auto& c) -> asio::any_io_executor { return c->stream.get_executor(); }, connection);
}

bool still_usable(PlainConnection& connection) { return socket_quiet(connection.stream.socket()); }

bool still_usable(TlsConnection& connection) {
    if (!socket_quiet(beast::get_lowest_layer(connection.stream).socket())) return false;
    // Bytes the TLS layer took in and nobody read: a late record (an alert, a
    // close_notify) that a socket check no longer sees.
    SSL* ssl = connection.stream.native_handle();
    return SSL_has_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0;
}

IdleConnections::IdleConnections(asio::execution_context& context) : service(context) {}

// Everything was released by shutdown(); the timer and socket services may be
// gone by now.
IdleConnections::~IdleConnections() = default;

std::optional<IdleConnection> IdleConnections::take(std::uint64_t pool, const ConnectionKey& key) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        // One past its deadline is left for the sweeper, which is due now.
        if (it->pool != pool || !(it->key == key) || it->deadline <= now) continue;
        std::optional<IdleConnection> found(std::move(*it));
        idle_.erase(std::next(it).base());
        return found;
    }
    return std::nullopt;
}

void IdleConnections::put(IdleConnection idle, std::size_t max_idle) {
    std::vector<IdleConnection> closed;  // closed after the lock is released
    std::lock_guard lock(mutex_);
    if (stopped_ || max_idle == 0) {
        closed.push_back(std::move(idle));
        return;
    }
    if (!sweeper_) sweeper_.emplace(idle.executor());
    const std::uint64_t pool = idle.pool;
    const auto deadline = idle.deadline;
    idle_.push_back(std::move(idle));
    std::size_t in_pool = static_cast<std::size_t>(
        std::count_if(idle_.begin(), idle_.end(), [pool](const IdleConnection& c) { return c.pool == pool; }));
    for (auto it = idle_.begin(); in_pool > max_idle && it != idle_.end();) {
        if (it->pool != pool) {
            ++it;
            continue;
        }
        closed.push_back(std::move(*it));
        it = idle_.erase(it);
        --in_pool;
    }
    if (!armed_at_ || deadline < *armed_at_) arm_sweeper(deadline);
}

void IdleConnections::arm_sweeper(std::chrono::steady_clock::time_point at) {
    armed_at_ = at;
    // A wait still armed ends as aborted; one whose handler is already queued
    // runs a sweep of its own, which is harmless.
    sweeper_->expires_at(at);
    sweeper_->async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        bool emptied = false;
        {
            std::vector<IdleConnection> closed;  // closed after the lock is released
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            sweep(closed);
            emptied = !closed.empty() && idle_.empty();
        }
        // Every kept connection waited out its idle limit: no tip or look-up
        // for that long, so whatever a burst left behind is free now. Once per
        // quiet spell, never on a request's path.
        if (emptied) return_free_memory();
    });
}

void IdleConnections::sweep(std::vector<IdleConnection>& closed) {
    armed_at_.reset();
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->deadline <= now) {
            closed.push_back(std::move(*it));
            it = idle_.erase(it);
            continue;
        }
        if (!next || it->deadline < *next) next = it->deadline;
        ++it;
    }
    if (next) arm_sweeper(*next);
}

void IdleConnections::shutdown() {
    std::vector<IdleConnection> closed;  // closed after the lock is released
    std::lock_guard lock(mutex_);
    stopped_ = true;
    closed.swap(idle_);
    armed_at_.reset();
    // A pending wait is dropped with the context's other handlers, unrun.
    sweeper_.reset();
}

}  // namespace quorvane::net::detail
