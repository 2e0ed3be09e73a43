#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "net/strands.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> answer_at_once() { co_return 7; }

asio::awaitable<int> answer_after(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error ? -1 : 7;
}

asio::awaitable<int> wait_elsewhere(asio::any_io_executor elsewhere, asio::awaitable<int> task) {
    co_return co_await quorvane::net::await_on(std::move(elsewhere), std::move(task));
}

struct Outcome {
    std::atomic<int> finished{0};
    std::atomic<int> answered{0};
    std::atomic<int> cancelled{0};
};

// Starts `task` behind wait_elsewhere on a strand of its own and cancels the
// waiter right after it starts.
void start_and_cancel(asio::io_context& io, asio::awaitable<int> task, Outcome& outcome) {
    auto waiter = asio::make_strand(io);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto done = [&outcome, signal](std::exception_ptr error, int value) {
        ++outcome.finished;
        if (!error && value == 7) ++outcome.answered;
        if (error || value == -1) ++outcome.cancelled;
    };
    asio::co_spawn(waiter, wait_elsewhere(quorvane::net::new_strand(io.get_executor()), std::move(task)),
                   asio::bind_cancellation_slot(signal->slot(), std::move(done)));
    asio::post(waiter, [signal] { signal->emit(asio::cancellation_type::terminal); });
}

void run_threads(asio::io_context& io, int count) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
}

// A cancellation that meets a task on another strand just as it ends: every
// waiter finishes, and nothing freed is touched (AddressSanitizer in the test
// build reports it otherwise; this is how every stop cancels the feed session).
TEST(AwaitOn, ACancellationAsTheTaskEndsTouchesNothingFreed) {
    asio::io_context io(4);
    Outcome outcome;
    constexpr int kRounds = 3000;
    for (int i = 0; i < kRounds; ++i) start_and_cancel(io, answer_at_once(), outcome);
    run_threads(io, 4);
    EXPECT_EQ(outcome.finished.load(), kRounds);
}

// The cancellation reaches a task that is still waiting, on its own strand.
TEST(AwaitOn, ACancellationEndsTheTaskOnItsOwnStrand) {
    asio::io_context io(2);
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    start_and_cancel(io, answer_after(30s), outcome);
    run_threads(io, 2);
    EXPECT_EQ(outcome.finished.load(), 1);
    EXPECT_EQ(outcome.cancelled.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
