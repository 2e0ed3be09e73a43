#pragma once
// AsyncGate: at most `limit` holders at once, the others wait their turn in
// arrival order. Used to pace connection attempts: a thousand feed sessions
// that all connect at the same moment would overflow the server's accept queue,
// and every dropped handshake then waits a full second for the kernel's retry.
//
// `enter` completes with a `Pass` once a place is free; the place is given back
// when the Pass is dropped (or handed straight to the next waiter). A wait that
// is cancelled takes no place, and a place handed to it in the same moment is
// passed on. Threads: any thread may enter or drop a Pass; each waiter's
// cancellation is emitted on its own executor (see AsyncBell). The gate must
// outlive every Pass and every wait.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/async_bell.h"

namespace quorvane::net {

class AsyncGate {
public:
    explicit AsyncGate(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
    AsyncGate(const AsyncGate&) = delete;
    AsyncGate& operator=(const AsyncGate&) = delete;

    // A held place; gives it back when dropped.
    class Pass {
    public:
        Pass() = default;
        explicit Pass(AsyncGate* gate) : gate_(gate) {}
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&& other) noexcept {
            if (this != &other) {
                release();
                gate_ = std::exchange(other.gate_, nullptr);
            }
            return *this;
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() { release(); }

        void release() {
            if (gate_) std::exchange(gate_, nullptr)->leave();
        }

    private:
        AsyncGate* gate_ = nullptr;
    };

    boost::asio::awaitable<Pass> enter() {
        auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
        {
            std::lock_guard lock(mutex_);
            if (holders_ < limit_ && waiters_.empty()) {
                ++holders_;
                co_return Pass(this);
            }
            waiters_.push_back(waiter);
        }
        Registration registration{this, waiter};
        for (;;) {
            co_await waiter->bell.async_wait(boost::asio::use_awaitable);  // throws when cancelled
            std::lock_guard lock(mutex_);
            if (waiter->granted) {
                registration.waiter.reset();  // the place is ours now
                co_return Pass(this);
            }
        }
    }

    // Places held now (for tests and diagnostics).
    std::size_t holders() {
        std::lock_guard lock(mutex_);
        return holders_;
    }

private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor) : bell(std::move(executor)) {}
        AsyncBell bell;
        bool granted = false;  // guarded by the gate's mutex
    };

    // Takes a waiter that leaves without its place out of the line; a place
    // granted to it meanwhile goes to the next one.
    struct Registration {
        AsyncGate* gate;
        std::shared_ptr<Waiter> waiter;
        ~Registration() {
            if (!waiter) return;
            bool pass_on = false;
            {
                std::lock_guard lock(gate->mutex_);
                if (waiter->granted) {
                    pass_on = true;
                } else {
                    gate->waiters_.remove(waiter);
                }
            }
            if (pass_on) gate->leave();
        }
    };

    void leave() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                --holders_;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
            next->granted = true;  // the place moves on; holders_ stays
        }
        next->bell.ring();
    }

    const std::size_t limit_;
    std::mutex mutex_;  // guards holders_, waiters_ and every waiter's `granted`
    std::size_t holders_ = 0;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quorvane::net
