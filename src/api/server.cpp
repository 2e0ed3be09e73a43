#include "api/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/connection_table.h"
#include "api/listener.h"
#include "api/poll_wait.h"
#include "api/router.h"
#include "api/routes.h"
#include "net/strands.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/text.h"

namespace quorvane::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ServeResult = boost::system::result<void, std::string>;

constexpr const char* kTarget = "quorvane::api::server";

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr auto kAcceptBackoff = std::chrono::seconds(1);
// Connections taken from the listener in one turn of the accept loop.
constexpr std::size_t kAcceptBatch = 64;
// How soon the accept loop looks again when nobody may make room yet (waits
// that have not lasted long enough), unless a place comes free before.
constexpr auto kRoomRetry = std::chrono::milliseconds(50);
// After a reply that ends the connection while the client may still be
// sending (an over-long body), unread input is drained for at most this long,
// so the close does not reset the connection before the client read the reply.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 16 * 1024;
// The kernel keeps about twice this much of the replies on a connection
// (instead of growing its buffer to megabytes): writes to a client that does
// not read block soon, so its wait counts for making room before hundreds of
// such clients have made the server write gigabytes.
constexpr int kSendBufferBytes = 64 * 1024;

// ---------------------------------------------------------------- one connection's place

// What one connection shares with the connection table and with a long poll it
// serves: its place in the table and the phase it is in, the table's request to
// end it, and the early end of a long poll's wait (poll_wait.h). Everything runs
// on the connection's strand; the table's request is posted there.
class ConnectionControl final : public PollWait, public std::enable_shared_from_this<ConnectionControl> {
public:
    enum class PollEnd {
        none,         // the poll was not ended early
        client_gone,  // the client closed or reset the connection: nothing to answer
        room_needed,  // the table took its place: answered as at its timeout, then closed
    };

    // Registers the connection in `table`.
    static std::shared_ptr<ConnectionControl> open(std::shared_ptr<beast::tcp_stream> stream,
                                                   std::shared_ptr<ConnectionTable> table) {
        auto control = std::make_shared<ConnectionControl>(std::move(stream));
        std::weak_ptr<ConnectionControl> weak = control;
        auto end = [weak, executor = control->stream_->get_executor()]() {
            auto end_now = [weak]() {
                if (auto open = weak.lock()) open->end_for_room();
            };
            asio::post(executor, std::move(end_now));
        };
        control->registration_.emplace(std::move(table), std::move(end));
        return control;
    }

    explicit ConnectionControl(std::shared_ptr<beast::tcp_stream> stream)
        : stream_(std::move(stream)), timer_(stream_->get_executor()) {}

    beast::tcp_stream& stream() { return *stream_; }

    void enter(ConnectionPhase phase) {
        phase_ = phase;
        registration_->enter(phase);
    }

    // Before a read of a head or body: when the client sent nothing that is
    // still unread, the connection now waits on its client.
    void before_read() {
        boost::system::error_code ec;
        if (stream_->socket().available(ec) == 0 || ec) registration_->wait_on_client();
    }

    // The table took this connection's place while its request was handled:
    // it closes after the reply.
    bool ended() const { return ended_; }

    // Before a reply the client wants kept alive: true when the connection is
    // to close after it, handing its place on to a newcomer (connection_table.h).
    bool hand_on() { return registration_->hand_on(); }

    // A long poll's pause; its first one makes the connection a waiting long
    // poll and starts watching for the client's close.
    asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration) override {
        if (!polling_) {
            polling_ = true;
            enter(ConnectionPhase::long_poll);
            if (ended_) poll_end_ = PollEnd::room_needed;
            watch_client();
        }
        if (poll_end_ == PollEnd::none) {
            timer_.expires_after(duration);
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return poll_end_ == PollEnd::none;
    }

    // The route has returned: stops watching the client; how its long poll
    // ended (none when the request was no long poll).
    PollEnd finish_poll() {
        if (watching_) {
            watching_ = false;
            boost::system::error_code ignored;
            stream_->socket().cancel(ignored);
        }
        const PollEnd end = poll_end_;
        if (polling_) phase_ = ConnectionPhase::handling;
        polling_ = false;
        poll_end_ = PollEnd::none;
        return end;
    }

private:
    // The table's request (posted to the strand): a long poll answers early, a
    // request being handled closes after its reply, any other connection closes.
    void end_for_room() {
        ended_ = true;
        if (phase_ == ConnectionPhase::long_poll) {
            end_poll(PollEnd::room_needed);
        } else if (phase_ != ConnectionPhase::handling) {
            stream_->close();
        }
    }

    // Waits until the client's side becomes readable: its close or reset ends
    // the poll. Bytes it sends (a pipelined request) are left for the next
    // head; the client is there, and the watch stops.
    void watch_client() {
        watching_ = true;
        const std::uint64_t round = ++watch_round_;
        auto on_readable = [self = shared_from_this(), round](const boost::system::error_code& ec) {
            self->client_readable(round, ec);
        };
        stream_->socket().async_wait(tcp::socket::wait_read, std::move(on_readable));
    }

    void client_readable(std::uint64_t round, const boost::system::error_code& ec) {
        if (round != watch_round_ || !watching_) return;
        if (ec == asio::error::operation_aborted) {
            watching_ = false;
            return;
        }
        if (!ec) {
            char byte;
            const ssize_t peeked = ::recv(stream_->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                watch_client();
                return;
            }
            if (peeked > 0) {
                watching_ = false;
                return;
            }
        }
        watching_ = false;
        end_poll(PollEnd::client_gone);
    }

    void end_poll(PollEnd why) {
        if (!polling_ || poll_end_ != PollEnd::none) return;
        poll_end_ = why;
        timer_.cancel();
    }

    std::shared_ptr<beast::tcp_stream> stream_;
    std::optional<ConnectionRegistration> registration_;
    ConnectionPhase phase_ = ConnectionPhase::head;
    bool ended_ = false;
    asio::steady_timer timer_;         // a long poll's pause
    bool polling_ = false;              // from a long poll's first pause to finish_poll
    PollEnd poll_end_ = PollEnd::none;  // why the poll was ended early
    bool watching_ = false;             // a wait for the client's close is pending
    std::uint64_t watch_round_ = 0;     // tells a stale wait's completion apart
};

// ---------------------------------------------------------------- one connection

// Splits a request target into path and query. An absolute-form target
// ("http://authority/path?query", scheme in any case) keeps its authority
// apart; any other target is taken as it is (the router refuses those that
// are not origin-form).
void split_target(std::string_view target, Request& request) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (target.size() < scheme.size() || !util::ascii_iequals(target.substr(0, scheme.size()), scheme)) continue;
        target.remove_prefix(scheme.size());
        const auto path_start = target.find_first_of("/?#");
        request.target_authority = std::string(target.substr(0, path_start));
        target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
        if (!target.starts_with("/")) {
            request.path = "/";
            if (target.starts_with("?")) request.query = std::string(target.substr(1));
            return;
        }
        break;
    }
    auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
}

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

http::response<http::string_body> to_beast(Response response, unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> out{static_cast<http::status>(response.status), version};
    if (!response.content_type.empty()) out.set(http::field::content_type, response.content_type);
    for (auto& [name, value] : response.headers.fields) out.insert(name, value);
    if (!status_has_no_body(response.status)) out.content_length(response.body.size());
    if (!head && !status_has_no_body(response.status)) out.body() = std::move(response.body);
    out.keep_alive(keep_alive);
    return out;
}

// Replies to a request the server could not read at all, then ends the connection.
asio::awaitable<void> reply_and_close(beast::tcp_stream& stream, unsigned status,
                                      std::chrono::steady_clock::duration reply_time) {
    http::response<http::string_body> out{static_cast<http::status>(status), 11};
    out.content_length(0);
    out.keep_alive(false);
    stream.expires_after(reply_time);
    co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
}

// Half-closes and reads what the client still sends (bounded in time), so the
// reply is not lost to a reset.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kDrainTime);
    char sink[16 * 1024];
    while (true) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    stream.socket().close(ignored);
}

// Reads one request head into `parser` (the caller set the time limit) and
// keeps its raw bytes: the parser trims trailing white space from header
// values, while the key check must see them as sent. The head may arrive in
// any number of pieces: every byte the parser takes is consumed from the
// buffer, also when it asks for more in the same call. A head longer than
// kHeaderLimit (request line and final empty line included) is header_limit.
asio::awaitable<boost::system::error_code> read_head(ConnectionControl& control, beast::flat_buffer& buffer,
                                                     http::request_parser<http::string_body>& parser,
                                                     std::string& raw_head) {
    beast::tcp_stream& stream = control.stream();
    while (true) {
        if (buffer.size() > 0) {
            boost::system::error_code ec;
            const auto data = buffer.data();
            const std::size_t used = parser.put(data, ec);
            raw_head.append(static_cast<const char*>(data.data()), used);
            buffer.consume(used);
            if (ec && ec != http::error::need_more) co_return ec;
            // The parser limits the request line and the fields each on its
            // own; the limit holds for the whole head. While the head is
            // unfinished, everything left in the buffer belongs to it.
            if (parser.is_header_done())
                co_return raw_head.size() > kHeaderLimit ? http::error::header_limit : boost::system::error_code{};
            if (raw_head.size() + buffer.size() > kHeaderLimit) co_return http::error::header_limit;
            if (!ec && used > 0) continue;
        }
        control.before_read();
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::eof && buffer.size() == 0 && raw_head.empty()) co_return http::error::end_of_stream;
            co_return ec;
        }
        buffer.commit(n);
    }
}

// The header fields of a raw request head, values as sent (only the white
// space after the colon removed); none when the head folds a value over lines
// (then the parser's fields are used).
std::optional<Headers> raw_header_fields(std::string_view head) {
    Headers headers;
    bool request_line_seen = false;
    while (!head.empty()) {
        auto end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!request_line_seen) {
            if (!line.empty()) request_line_seen = true;
            continue;
        }
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    return headers;
}

// Whether a reply that the client wanted on a kept-alive connection closes it
// instead. A client error (a missing key, a refused origin, an unknown path, an
// unreadable body) comes back the same however often the request is repeated,
// so a client that repeats it at once queues for a new place like anyone else
// rather than holding one; and while newcomers wait in the listen queue, places
// are handed on after their replies, so clients that keep sending on their
// connections cannot keep every place to themselves.
bool reply_closes(unsigned status, ConnectionControl& control) {
    if ((status >= 400 && status < 500) || control.ended()) return true;
    return control.hand_on();
}

// Whether a failed read or write leaves nothing to answer: the client went
// away, or the connection was closed by its time limit or to make room.
bool connection_is_gone(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionControl> control,
                                       std::shared_ptr<const Router> router, std::shared_ptr<ApiState> state,
                                       ConnectionLimits limits) {
    beast::tcp_stream& stream = control->stream();
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The body limit applies once the head is in: a declared length above it
        // must still give a request that the handler answers (413 or otherwise).
        parser.body_limit(boost::none);

        control->enter(ConnectionPhase::head);
        stream.expires_after(limits.head_time);
        std::string raw_head;
        auto head_error = co_await read_head(*control, buffer, parser, raw_head);
        if (head_error) {
            if (connection_is_gone(head_error)) break;
            control->enter(ConnectionPhase::reply);
            co_await reply_and_close(stream, head_error == http::error::header_limit ? 431 : 400, limits.reply_time);
            control->enter(ConnectionPhase::closing);
            co_await drain_and_close(stream);
            co_return;
        }

        Request request;
        {
            const auto& head = parser.get();
            request.method = std::string(head.method_string());
            split_target(head.target(), request);
            if (auto raw = raw_header_fields(raw_head)) {
                request.headers = *std::move(raw);
            } else {
                for (const auto& field : head)
                    request.headers.add(std::string(field.name_string()), std::string(field.value()));
            }
        }
        const unsigned version = parser.get().version();
        bool keep_alive = parser.get().keep_alive();
        bool input_left = false;

        if (auto length = parser.content_length(); length && *length > kMaxBodyBytes) {
            request.body_state = BodyState::too_long;
            input_left = true;
        } else if (!parser.is_done()) {
            control->enter(ConnectionPhase::body);
            stream.expires_after(limits.body_time);
            parser.body_limit(kMaxBodyBytes);
            auto expect = request.headers.first("expect");
            if (expect && util::ascii_iequals(*expect, "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, version};
                auto [ec, n] = co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
                if (ec) break;
            }
            boost::system::error_code body_error;
            while (!body_error && !parser.is_done()) {
                control->before_read();
                auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
                body_error = ec;
            }
            // A body that stalled past its time (or a connection closed to make
            // room) ends the connection: there is nobody left to answer.
            if (body_error == beast::error::timeout || body_error == asio::error::operation_aborted ||
                body_error == asio::error::bad_descriptor)
                break;
            if (body_error == http::error::body_limit) {
                request.body_state = BodyState::too_long;
                input_left = true;
            } else if (body_error) {
                request.body_state = BodyState::unreadable;
                request.body_error = body_error.message();
                input_left = true;
            }
        }
        if (request.body_state == BodyState::complete) request.body = std::move(parser.get().body());
        if (input_left) keep_alive = false;

        // A route bounds its own work (a long poll its wait).
        control->enter(ConnectionPhase::handling);
        stream.expires_never();
        const bool head = request.method == "HEAD";
        request.poll_wait = control;
        Response response = co_await serve_request(*router, state, std::move(request));
        if (control->finish_poll() == ConnectionControl::PollEnd::client_gone) break;
        // A long poll answered early to make room (or a request whose place the
        // table took while it was handled) closes after its reply, and so does
        // any connection that reply_closes hands on.
        const bool closed_by_server = keep_alive && reply_closes(response.status, *control);
        if (closed_by_server) keep_alive = false;
        auto out = to_beast(std::move(response), version, head, keep_alive);

        control->enter(ConnectionPhase::reply);
        stream.expires_after(limits.reply_time);
        auto [write_error, written] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        if (write_error) break;
        if (!keep_alive) {
            // A client that pipelined more requests on a connection it expected
            // to keep has them unread: a plain close would reset the connection
            // and could take the reply with it.
            boost::system::error_code unread_error;
            if (closed_by_server && (buffer.size() > 0 || stream.socket().available(unread_error) > 0))
                input_left = true;
            if (input_left) {
                control->enter(ConnectionPhase::closing);
                co_await drain_and_close(stream);
            } else {
                boost::system::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
            co_return;
        }
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// The executor new connections run on: a strand of their own on the runtime
// beneath the server's strand, so connections do not wait for each other.
asio::any_io_executor connection_executor(const asio::any_io_executor& server) {
    return net::new_strand(server);
}

// Serves an accepted socket on a strand of its own, registered in `table`.
void start_connection(int fd, const tcp& protocol, const asio::any_io_executor& server_executor,
                      const std::shared_ptr<ConnectionTable>& table, const std::shared_ptr<const Router>& router,
                      const std::shared_ptr<ApiState>& state, const ConnectionLimits& limits) {
    int send_buffer = kSendBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    auto connection_ex = connection_executor(server_executor);
    tcp::socket socket(connection_ex);
    boost::system::error_code assign_error;
    socket.assign(protocol, fd, assign_error);
    if (assign_error) {
        ::close(fd);
        return;
    }
    auto control = ConnectionControl::open(std::make_shared<beast::tcp_stream>(std::move(socket)), table);
    asio::co_spawn(connection_ex, serve_connection(std::move(control), router, state, limits), asio::detached);
}

// Whether another connection waits on the listener (checked without blocking).
bool connection_waiting(int listener) {
    pollfd ready{listener, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

// How many connections wait in the listen queue, as the kernel counts them
// (for a listening socket, TCP_INFO's tcpi_unacked is the accept queue); at
// least one, as the loop asks only while one waits.
std::size_t listen_queue_length(int listener) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 1;
    return std::max<std::size_t>(info.tcpi_unacked, 1);
}

// Accepts with accept4 so that the new socket is close-on-exec from its first
// moment. A waiting connection is accepted once the table has room for it;
// every connection that waits is taken in one turn (up to a batch), so that a
// burst of connections does not overflow the listen backlog.
//
// Newcomers wait in the listen queue when make_room says no: the loop asks it
// only while a connection waits there (the listener was readable, or a poll of
// it says so). The loop then tells the table how many wait, so kept-alive
// connections hand their places on to them; after each turn it looks at the
// listener again and tells the table once nothing waits.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                  std::shared_ptr<ApiState> state, ConnectionLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    const tcp protocol = acceptor.local_endpoint().protocol();
    auto table = std::make_shared<ConnectionTable>(limits.max_connections, limits.eviction_patience);
    asio::steady_timer pause(executor);
    // The wait for room ends early when the table rings: a place came free, so
    // the newcomer is taken at once and the listen queue does not fill up.
    auto room = std::make_shared<asio::steady_timer>(executor);
    auto ring = [weak = std::weak_ptr<asio::steady_timer>(room), executor] {
        auto cut_wait_short = [weak] {
            if (auto timer = weak.lock()) timer->cancel();
        };
        asio::post(executor, std::move(cut_wait_short));
    };
    table->on_place_freed(std::move(ring));
    while (true) {
        auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_error == asio::error::operation_aborted) co_return;
        int error = wait_error.value();
        for (std::size_t taken = 0; error == 0 && taken < kAcceptBatch; ++taken) {
            if (taken > 0 && !connection_waiting(acceptor.native_handle())) break;
            // Nobody may make room yet (requests being handled, waits still short):
            // the connection stays in the listen queue meanwhile.
            while (!table->make_room()) {
                table->newcomers_queued(listen_queue_length(acceptor.native_handle()));
                room->expires_after(kRoomRetry);
                auto [room_error] = co_await room->async_wait(asio::as_tuple(asio::use_awaitable));
                if (room_error == asio::error::operation_aborted &&
                    (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                    co_return;
            }
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
                break;
            }
            start_connection(fd, protocol, executor, table, router, state, limits);
        }
        if (!connection_waiting(acceptor.native_handle())) table->listen_queue_empty();
        if (error == 0) continue;
        QV_WARN(kTarget, "[API] Błąd przyjmowania połączenia: {}", util::os_error_text(error));
        pause.expires_after(kAcceptBackoff);
        auto [sleep_error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (sleep_error == asio::error::operation_aborted) co_return;
    }
}

}  // namespace

asio::awaitable<ServeResult> serve_api(std::shared_ptr<ApiState> state, ConnectionLimits limits) {
    const config::ApiSettings& settings = state->settings;
    const std::string address_text = settings.host + ":" + std::to_string(settings.port);

    Lookup lookup = co_await resolve_listen_address(settings.host, settings.port);
    if (lookup.error) co_return *lookup.error;

    if (settings.api_key.empty()) {
        for (const auto& endpoint : lookup.endpoints) {
            if (is_loopback_endpoint(endpoint)) continue;
            QV_ERROR(kTarget, "[API] Odmowa uruchomienia API na {}:{} bez api_key - ustaw api_key albo użyj 127.0.0.1.",
                     settings.host, settings.port);
            co_return ServeResult{};
        }
    }

    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    std::optional<std::string> last_error;
    bool bound = false;
    for (const auto& endpoint : lookup.endpoints) {
        last_error = open_listener(acceptor, endpoint);
        if (!last_error) {
            bound = true;
            break;
        }
    }
    if (!bound) co_return last_error ? *last_error : std::string("could not resolve to any address");

    QV_INFO(kTarget, "[API] Serwer nasłuchuje na http://{} (dokumentacja: http://127.0.0.1:{})", address_text,
            settings.port);
    if (settings.web_ui) QV_INFO(kTarget, "[web-ui] Uruchomiono serwer WWW pomyślnie na http://{}", address_text);

    state->started = std::chrono::steady_clock::now();
    if (!state->reads) state->reads.emplace(state->messages.path());

    Router api;
    add_message_routes(api);
    add_settings_routes(api);
    auto root = std::make_shared<Router>();
    add_page_routes(*root);
    root->mount("/api", api);

    co_await accept_loop(acceptor, std::move(root), std::move(state), limits);
    co_return ServeResult{};
}

asio::awaitable<ServeResult> run_api_server(config::ApiSettings api, storage::MessageStore messages,
                                            storage::RuleStore rules, std::vector<services::SenderEntry> senders,
                                            std::filesystem::path config_path, services::TestAlertsFlag test_alerts,
                                            services::DeliveryLedger ledger) {
    auto state = std::make_shared<ApiState>(ApiState{
        std::move(api),
        std::move(messages),
        std::move(rules),
        std::move(senders),
        std::move(config_path),
        std::chrono::steady_clock::now(),
        std::move(test_alerts),
        // The program's store lives as long as the process; the handle does not own it.
        std::shared_ptr<platform::SecretStore>(&platform::system_secret_store(), [](platform::SecretStore*) {}),
        std::move(ledger),
        std::nullopt,  // serve_api opens the readers on the store's file
    });
    co_return co_await serve_api(std::move(state));
}

}  // namespace quorvane::api
