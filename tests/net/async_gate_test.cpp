/*
 * Tests AsyncGate, which limits how many coroutines hold it at once: `co_await gate.enter()`
 * yields a pass that keeps a place until the pass goes out of scope, and `holders()` reports the
 * places taken. One test runs many strands on four threads and checks the limit is reached but
 * never passed. The other cancels a queued waiter through a bound cancellation slot and checks
 * that the queue skips it and that every place comes back.
 */
#include "net/async_gate.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using quorvane::net::AsyncGate;
using namespace std::chrono_literals;

// The timer is made on the coroutine's own executor, so the coroutine resumes on the same strand
// after the wait.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Many tasks on several threads: never more holders than the limit, every task
// gets its turn, and the places are all given back.
TEST(AsyncGate, HoldsAtMostTheLimitAndServesEveryone) {
    // The concurrency hint of 4 matches the four threads below, and each task gets its own strand,
    // so holders really overlap across threads.
    asio::io_context ioc(4);
    AsyncGate gate(3);
    std::atomic<int> inside{0}, most{0}, done{0};
    for (int i = 0; i < 40; ++i) {
        auto task = [&]() -> asio::awaitable<void> {
            // The pass lives until the coroutine returns, so the place is held across the pause
            // and given back when the frame ends.
            auto pass = co_await gate.enter();
            int now = ++inside;
            // Raises `most` to `now` without a lock: on failure `compare_exchange_weak` reloads
            // `seen`, and the loop stops once `seen` is at least `now`.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
            co_await pause(2ms);
            --inside;
            ++done;
        };
        asio::co_spawn(asio::make_strand(ioc), std::move(task), asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 40);
    EXPECT_LE(most.load(), 3);
    // Forty tasks that each hold for 2 ms must fill all three places at some point, so the limit
    // is reached as well as respected.
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(gate.holders(), 0u);
}

// A waiter that is cancelled takes no place and the line moves on without it.
TEST(AsyncGate, CancelledWaiterLeavesTheLine) {
    asio::io_context ioc;
    AsyncGate gate(1);
    std::vector<int> order;
    // Takes the only place first; the other tasks start later because of their pauses.
    auto holder = [&]() -> asio::awaitable<void> {
        auto pass = co_await gate.enter();
        order.push_back(0);
        // Held well past the cancellation, however late a loaded machine runs the timers.
        co_await pause(500ms);
    };
    asio::co_spawn(ioc, std::move(holder), asio::detached);
    asio::cancellation_signal cancel;
    bool cancelled = false;
    // The 1 ms pause puts this waiter in the queue behind the holder and ahead of `last`, which
    // enters at 2 ms.
    auto quitter = [&]() -> asio::awaitable<void> {
        co_await pause(1ms);
        try {
            auto pass = co_await gate.enter();
            order.push_back(1);
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
    };
    // Binding the slot to the spawn's completion token passes the signal down to the awaited
    // `enter()`.
    asio::co_spawn(ioc, std::move(quitter), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    auto last = [&]() -> asio::awaitable<void> {
        co_await pause(2ms);
        auto pass = co_await gate.enter();
        order.push_back(2);
    };
    asio::co_spawn(ioc, std::move(last), asio::detached);
    auto canceller = [&]() -> asio::awaitable<void> {
        co_await pause(5ms);
        // At 5 ms the quitter is still waiting, so terminal cancellation makes its `enter()` throw
        // a `system_error` instead of giving it a place.
        cancel.emit(asio::cancellation_type::terminal);
    };
    asio::co_spawn(ioc, std::move(canceller), asio::detached);
    ioc.run();
    EXPECT_TRUE(cancelled);
    // Only the holder and `last` got in, and `last` entered after the holder's 500 ms; the
    // cancelled waiter took no turn.
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    EXPECT_EQ(gate.holders(), 0u);
}

}  // namespace
