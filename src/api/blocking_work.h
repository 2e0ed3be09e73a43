#pragma once
// Work of a route that keeps a thread busy for long (a page of up to 10 000
// messages read from the database and written as JSON), run beside the
// runtime's threads, so that a burst of such requests never holds those
// threads and every other request (the status, the panel, a long poll) is
// served meanwhile.
//
// run_blocking hands `work` to a small pool of threads that belongs to the
// io_context of the calling coroutine (an Asio service, started on first use),
// and resumes the coroutine on its own executor with the work's result; an
// exception thrown by `work` is rethrown there. Jobs start in the order given,
// at most half the processors (2 to 4) at once; the others wait in the pool's queue.
// When the io_context shuts down, the pool waits for the jobs that run and
// drops the ones that wait, before the io_context's own handlers are destroyed.
//
// `work` runs on a pool thread: it must not touch state that only the calling
// coroutine's strand may touch, and must not keep the last reference to
// anything whose destruction waits for the pool.

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "api/http_types.h"

namespace quorvane::api {

boost::asio::awaitable<Response> run_blocking(std::function<Response()> work);

}  // namespace quorvane::api
