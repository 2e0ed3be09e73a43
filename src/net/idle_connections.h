#pragma once
// Kept-alive HTTP connections between two requests (internal to src/net: only
// http_client.cpp includes this header).
//
// `IdleConnections` is an Asio service, one per execution context (io_context):
// it holds the idle connections of every HTTP client that keeps them, each
// tagged with its client's pool number and its `ConnectionKey`. Because the
// service belongs to the context, its connections never outlive the context
// their sockets were made on: the context's shutdown closes them.
//
// A connection is in the service only while no request uses it: `take` hands it
// to exactly one request, which puts it back (`put`) when its response was read
// whole and both sides allow another request. A connection idle past its
// deadline is closed by a timer of the service (so an idle program holds no
// stale sockets; the timer's wait, like any pending operation, keeps
// `io_context::run` busy until then) and is never handed out. When that timer
// closes the last idle connection of the context, no request has needed one for
// a whole idle limit: the heap's free memory (what a burst of tips left behind)
// is then handed back to the system, once per such quiet spell.
//
// `still_usable` is the check right before reuse, on the connection's own
// strand: a connection on which anything arrived while it was idle (an end of
// stream, a TLS alert, stray bytes) is closed instead of used.
//
// Threads: `take` and `put` may be called from any thread (one mutex); the
// connection itself is only touched on its strand (its stream's executor).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace quorvane::net::detail {

// One connection with what a request on it needs. Shared by the request's
// coroutine and its watchdog; lives until both are done (or in the service).
template <class Stream>
struct HttpConnection {
    HttpConnection(Stream s, boost::asio::ip::tcp::resolver r) : stream(std::move(s)), resolver(std::move(r)) {}
    Stream stream;
    boost::asio::ip::tcp::resolver resolver;
    bool timed_out = false;  // set by the watchdog of the request in progress
};

using PlainConnection = HttpConnection<boost::beast::tcp_stream>;
using TlsConnection = HttpConnection<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Two requests may share a connection only when all of this is equal.
struct ConnectionKey {
    bool tls = false;
    std::string connect_host;
    std::string connect_port;
    std::string server_name;  // SNI and certificate name (TLS)

    friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
};

struct IdleConnection {
    std::uint64_t pool = 0;  // the HTTP client (and its copies) it belongs to
    ConnectionKey key;
    std::chrono::steady_clock::time_point deadline;  // closed at this time if still idle
    std::variant<std::shared_ptr<PlainConnection>, std::shared_ptr<TlsConnection>> connection;

    // The strand the connection's stream runs on.
    boost::asio::any_io_executor executor() const;
};

// True when nothing arrived on the idle connection and it is still open: it may
// carry the next request. Call on the connection's strand.
bool still_usable(PlainConnection& connection);
bool still_usable(TlsConnection& connection);

class IdleConnections : public boost::asio::execution_context::service {
public:
    using key_type = IdleConnections;
    static inline boost::asio::execution_context::id id;

    explicit IdleConnections(boost::asio::execution_context& context);
    ~IdleConnections() override;

    // The most recently used idle connection of `pool` to `key` whose deadline
    // has not passed; none when there is no such connection.
    std::optional<IdleConnection> take(std::uint64_t pool, const ConnectionKey& key);

    // Keeps `idle` until its deadline; when its pool then holds more than
    // `max_idle` connections, the pool's oldest ones are closed.
    void put(IdleConnection idle, std::size_t max_idle);

private:
    void shutdown() override;
    // Closes the connections whose deadline passed and waits for the next one.
    void sweep(std::vector<IdleConnection>& closed);
    void arm_sweeper(std::chrono::steady_clock::time_point at);

    std::mutex mutex_;  // guards idle_, sweeper_, armed_at_, stopped_
    std::vector<IdleConnection> idle_;  // oldest first
    std::optional<boost::asio::steady_timer> sweeper_;  // made on the first put
    std::optional<std::chrono::steady_clock::time_point> armed_at_;  // when the sweeper's wait ends
    bool stopped_ = false;  // the context shut down: keep nothing any more
};

}  // namespace quorvane::net::detail
