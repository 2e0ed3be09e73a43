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

#include <boost/asio/any_io_executor.hpp>

namespace quorvane::net {

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& base);

}  // namespace quorvane::net
