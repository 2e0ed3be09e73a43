#pragma once
// Strands for tasks that need one of their own (a relay's feed supervisor, a
// feed session, an HTTP request, a local API connection).
//
// A strand is made on the runtime's own executor beneath `base` (the io_context
// executor, also when `base` is itself a strand of it), not on the type-erased
// executor: a strand of the io_context executor fits inside an
// `any_io_executor`, so the many copies that timers, sockets and pending
// operations take of it allocate nothing, where a strand of an `any_io_executor`
// is copied to the heap each time. Any other executor gets an ordinary strand.
// Any thread may call it.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::net {

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& base);

// `executor` itself when it is a strand of the runtime (as new_strand makes
// them), else new_strand(executor): for work that needs a strand and may as
// well run on its caller's, without a hop to another one.
boost::asio::any_io_executor strand_for(const boost::asio::any_io_executor& executor);

// Runs `task` on `executor` (a strand of its own, a pool) and waits for it; a
// cancellation of the waiting coroutine reaches the task on its executor.
//
// Not a plain `co_await co_spawn(executor, task, use_awaitable)`: there Boost
// 1.81 hands the cancellation to the other executor as a pointer into the
// waiting frame's slot, and when the task ends in that moment the slot is
// cleared first and the pointer dangles (a use-after-free at every stop that
// cancels a task while it finishes). Here the signal the task listens to is
// shared by everything that may still emit it.
template <typename T>
boost::asio::awaitable<T> await_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected()) {
        slot.assign([signal, executor](asio::cancellation_type type) {
            asio::dispatch(executor, [signal, type] { signal->emit(type); });
        });
    }
    co_return co_await asio::co_spawn(executor, std::move(task),
                                      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace quorvane::net
