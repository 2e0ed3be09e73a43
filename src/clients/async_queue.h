#pragma once
// AsyncQueue: a bounded queue between exactly one producing and one consuming
// task, usable from coroutines on any threads. The items live in a list under a
// mutex; two bells serve as door bells ("items may be there", "room may be
// there"), so a wake-up is never lost and a cancelled wait loses no item.
// Either side may close: closing the sending side lets the receiver drain what is
// queued; closing the receiving side drops what is queued and refuses new items.
//
// Lifetime: the queue must outlive every wait on it; its users share it through
// a shared_ptr. Internal to this folder (the feed session's frame and writer queues).

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/async_bell.h"

namespace quorvane::clients {

template <class T>
class AsyncQueue {
public:
    enum class Push { pushed, full, closed };

    AsyncQueue(const boost::asio::any_io_executor& executor, std::size_t capacity)
        : capacity_(capacity), items_bell_(executor), room_bell_(executor) {}

    // Never waits. `limit` may let an item pass a full queue up to a bound.
    // The consumer's wait completes through its executor.
    Push try_push(T& value, std::size_t limit) { return put(value, limit, false); }

    // Waits while full; false when closed (the value is dropped). A consumer
    // waiting on the caller's own strand takes the item at once, inside this
    // call, before the caller goes on (net::AsyncBell::ring_now).
    boost::asio::awaitable<bool> push(T value) {
        for (;;) {
            switch (put(value, capacity_, true)) {
                case Push::pushed: co_return true;
                case Push::closed: co_return false;
                case Push::full: break;
            }
            co_await room_bell_.async_wait(boost::asio::use_awaitable);
        }
    }

    // The oldest item, or none; `finished` says whether none means "never again".
    std::optional<T> try_pop(bool& finished) {
        std::optional<T> value;
        {
            std::lock_guard lock(mutex_);
            if (!items_.empty()) {
                value.emplace(std::move(items_.front()));
                items_.pop_front();
            }
            finished = !value && (sender_closed_ || receiver_closed_);
        }
        if (value) room_bell_.ring();
        return value;
    }

    // Waits while empty; none once closed and drained.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            bool finished = false;
            std::optional<T> value = try_pop(finished);
            if (value || finished) co_return value;
            co_await wait_for_items(boost::asio::use_awaitable);
        }
    }

    // Completes when an item may have arrived or someone called wake().
    template <typename Token>
    auto wait_for_items(Token&& token) {
        return items_bell_.async_wait(std::forward<Token>(token));
    }
    void wake() { items_bell_.ring(); }

    void close_sending() {
        {
            std::lock_guard lock(mutex_);
            sender_closed_ = true;
        }
        items_bell_.ring();
    }

    // Closes both sides at once and drops what is queued.
    void close_receiving() {
        std::list<T> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            dropped.swap(items_);
        }
        room_bell_.ring();
        items_bell_.ring();
    }

private:
    Push put(T& value, std::size_t limit, bool hand_over_now) {
        {
            std::lock_guard lock(mutex_);
            if (sender_closed_ || receiver_closed_) return Push::closed;
            if (items_.size() >= limit) return Push::full;
            items_.push_back(std::move(value));
        }
        if (hand_over_now) {
            items_bell_.ring_now();
        } else {
            items_bell_.ring();
        }
        return Push::pushed;
    }

    const std::size_t capacity_;
    std::mutex mutex_;  // guards items_, sender_closed_, receiver_closed_
    std::list<T> items_;  // a list holds no memory while empty, which these queues mostly are
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    net::AsyncBell items_bell_;
    net::AsyncBell room_bell_;
};

}  // namespace quorvane::clients
