#pragma once
// AsyncBell: the wake-up of one waiting task, rung from any thread. It is the
// light door bell of the program's queues: a queue keeps its items under its own
// mutex and rings the bell after a change, the consumer waits on the bell and
// then looks at the queue again.
//
// `ring` completes the wait that is pending, or is remembered for the next wait
// (rings do not add up: several rings before a wait wake it once, so waiters
// must re-check their condition). A wait completes through the waiter's
// associated executor, never inside `ring` or `async_wait`. `ring_now` is the
// hand-off between two tasks of one strand: a waiter whose executor is the
// strand the caller runs on resumes inside the call, until its next wait,
// before the caller goes on (any other waiter as with `ring`). Cancelling the
// wait (any cancellation type emitted on the waiter's cancellation slot)
// completes it with operation_aborted.
//
// Threads: `ring` from any thread; one waiter at a time, whose cancellation is
// emitted on the waiter's executor (a strand or a single thread), as Asio's own
// operations require. Lifetime: the bell must outlive every wait on it. While
// nobody waits it holds no memory besides itself (a mutex and a flag), unlike a
// channel, which keeps its own service state per object.

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace quorvane::net {

class AsyncBell {
public:
    // `fallback` runs completions of waiters that have no executor of their own.
    explicit AsyncBell(boost::asio::any_io_executor fallback) : fallback_(std::move(fallback)) {}
    AsyncBell(const AsyncBell&) = delete;
    AsyncBell& operator=(const AsyncBell&) = delete;

    void ring() {
        if (auto waiter = take_waiter(/*remember_ring=*/true)) finish(std::move(*waiter), {});
    }

    // Call it holding no lock the waiter may take.
    void ring_now() {
        if (auto waiter = take_waiter(/*remember_ring=*/true)) finish(std::move(*waiter), {}, Resume::at_once);
    }

    template <typename Token>
    auto async_wait(Token&& token) {
        auto start = [this](auto handler) {
            // The executor is taken before the handler's type is erased: the
            // erased form offers no executor that can post.
            boost::asio::any_io_executor work = boost::asio::prefer(
                boost::asio::get_associated_executor(handler, fallback_), boost::asio::execution::outstanding_work.tracked);
            this->start(Waiter{Handler(std::move(handler)), std::move(work)});
        };
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(std::move(start), token);
    }

private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    struct Waiter {
        Handler handler;
        boost::asio::any_io_executor work;  // keeps the waiter's executor from running out of work
    };

    void start(Waiter waiter) {
        {
            std::lock_guard lock(mutex_);
            if (!rung_) {
                auto slot = waiter.handler.get_cancellation_slot();
                if (slot.is_connected()) slot.assign([this](boost::asio::cancellation_type) { cancel(); });
                waiter_.emplace(std::move(waiter));
                return;
            }
            rung_ = false;
        }
        finish(std::move(waiter), {});
    }

    // Runs inside the waiter's cancellation slot: the completion is only posted.
    void cancel() {
        if (auto waiter = take_waiter(/*remember_ring=*/false))
            finish(std::move(*waiter), boost::asio::error::operation_aborted);
    }

    // The pending waiter, if any. Waiters are only ever move-constructed, never
    // move-assigned: Asio 1.81's any_completion_handler assignment copies from
    // an lvalue and recurses without end.
    std::optional<Waiter> take_waiter(bool remember_ring) {
        std::optional<Waiter> waiter;
        std::lock_guard lock(mutex_);
        if (!waiter_) {
            if (remember_ring) rung_ = true;
            return waiter;
        }
        waiter.emplace(std::move(*waiter_));
        waiter_.reset();
        return waiter;
    }

    enum class Resume { queued, at_once };

    void finish(Waiter waiter, boost::system::error_code ec, Resume resume = Resume::queued) {
        auto executor = waiter.work;
        auto complete = [waiter = std::move(waiter), ec]() mutable {
            // On the waiter's executor, where its slot is emitted: the slot
            // must not keep a handler that points at this bell.
            auto slot = waiter.handler.get_cancellation_slot();
            if (slot.is_connected()) slot.clear();
            std::move(waiter.handler)(ec);
        };
        // dispatch runs it here only on the waiter's own strand; elsewhere it queues it.
        if (resume == Resume::at_once) {
            boost::asio::dispatch(executor, std::move(complete));
        } else {
            boost::asio::post(executor, std::move(complete));
        }
    }

    boost::asio::any_io_executor fallback_;
    std::mutex mutex_;  // guards waiter_ and rung_
    std::optional<Waiter> waiter_;
    bool rung_ = false;
};

}  // namespace quorvane::net
