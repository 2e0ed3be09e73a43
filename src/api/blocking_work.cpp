#include "api/blocking_work.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "net/strands.h"
#include "util/processors.h"

namespace quorvane::api {
namespace {

namespace asio = boost::asio;

// The pool's size: half the processors the process may use, at least 2 and at most 4.
std::size_t blocking_threads() {
    return std::clamp<std::size_t>(util::usable_processors() / 2, 2, 4);
}

// The pool threads of one io_context.
class BlockingPool final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& owner) : service(owner) {
        threads_.emplace(blocking_threads());
    }

    asio::thread_pool::executor_type executor() { return threads_->get_executor(); }

private:
    // The io_context shuts its services down in the reverse order of their
    // making, so this runs while its scheduler and strands still accept the
    // results of the jobs that finish now.
    void shutdown() override { threads_.reset(); }

    std::optional<asio::thread_pool> threads_;
};

asio::awaitable<Response> run_work(std::function<Response()> work) { co_return work(); }

}  // namespace

asio::awaitable<Response> run_blocking(std::function<Response()> work) {
    const auto executor = co_await asio::this_coro::executor;
    auto& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    BlockingPool& pool = asio::use_service<BlockingPool>(context);
    co_return co_await net::await_on(pool.executor(), run_work(std::move(work)));
}

}  // namespace quorvane::api
