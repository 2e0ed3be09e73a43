/*
 * Gives tasks strands on the io_context executor beneath a type-erased executor; strand_for reuses
 * an executor that already is such a strand.
 */
#include "net/strands.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quorvane::net {

namespace asio = boost::asio;

asio::any_io_executor new_strand(const asio::any_io_executor& base) {
    // Unwraps an io_context strand, so the new strand is a sibling on the same inner executor
    // rather than nested inside it.
    if (auto* strand = base.target<asio::strand<asio::io_context::executor_type>>())
        return asio::make_strand(strand->get_inner_executor());
    if (auto* plain = base.target<asio::io_context::executor_type>()) return asio::make_strand(*plain);
    return asio::make_strand(base);
}

asio::any_io_executor strand_for(const asio::any_io_executor& executor) {
    if (executor.target<asio::strand<asio::io_context::executor_type>>()) return executor;
    return new_strand(executor);
}

}  // namespace quorvane::net
