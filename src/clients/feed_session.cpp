#include "clients/feed_session.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "clients/async_queue.h"
#include "net/async_gate.h"
#include "net/strands.h"
#include "protocol/engineio3.h"
#include "util/hidden.h"
#include "util/hidden_texts.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::clients {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kTarget = kFeedLogTarget;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Keep-alive before the open packet, and the server's defaults until it speaks.
constexpr nanoseconds kInitialPingInterval = std::chrono::seconds(25);
constexpr nanoseconds kInitialPingTimeout = std::chrono::seconds(5);
constexpr nanoseconds kKeepAliveFloor = std::chrono::milliseconds(100);
// Frames the reader may hold for the session; the reader stops reading while full.
constexpr std::size_t kFrameQueueCapacity = 1;
// Turns of the strand the session gives its reader, once no frame waits, before
// it flushes the payloads it has handed on: a frame the connection already
// holds reaches the session within them.
constexpr int kReaderTurns = 4;
// WebSocket ping frames seen while the frame queue is full may pass it up to this many.
constexpr std::size_t kPingFrameOverflow = 64;

nanoseconds millis_capped(std::uint64_t ms) {
    constexpr std::uint64_t cap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kDurationCap).count();
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, cap_ms)));
}

SessionError transport_error(const boost::system::error_code& ec, std::vector<std::string> causes = {}) {
    return SessionError{ec.message(), std::move(causes), true};
}

SessionError own_error(std::string text) { return SessionError{std::move(text), {}, false}; }

// Where and how to connect, taken from the feed address with the Engine.IO query
// joined to it as text.
struct FeedAddress {
    bool tls = false;
    std::string resolve_host;  // host name or IP address, without brackets
    std::string port;
    std::string host_header;   // authority without user information
    std::string tls_host;      // host as written (IPv6 keeps its brackets), no port
    std::string target;        // path ("/" when empty) and query
};

std::variant<FeedAddress, SessionError> parse_feed_address(const std::string& websocket_url) {
    // Our own texts name no part of the address: it is the user's configuration,
    // and transport error texts are checked for certificate failures.
    const std::string text = websocket_url + "?EIO=3&transport=websocket";
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return SessionError{"Niepoprawny adres WebSocket", {parsed.error().message()}, true};
    const boost::urls::url_view& url = *parsed;  // views into `text`

    FeedAddress address;
    if (url.scheme_id() == boost::urls::scheme::wss) {
        address.tls = true;
        address.port = "443";
    } else if (url.scheme_id() == boost::urls::scheme::ws) {
        address.port = "80";
    } else {
        return SessionError{"Nieobsługiwany schemat adresu WebSocket (oczekiwano ws albo wss)", {}, true};
    }
    if (!url.has_authority() || url.encoded_host().empty())
        return SessionError{"Brak hosta w adresie WebSocket", {}, true};

    address.tls_host = std::string(url.encoded_host());
    address.resolve_host = url.host_address();
    address.host_header = address.tls_host;
    if (url.has_port() && !url.port().empty()) {
        address.port = std::string(url.port());
        address.host_header += ":" + address.port;
    }
    address.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query()) address.target += "?" + std::string(url.encoded_query());
    return address;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
constexpr bool kIsTls = std::is_same_v<Ws, TlsWs>;

// One WebSocket connection. Its stream is used only on the session's strand.
template <class Ws>
struct Connection;

template <>
struct Connection<PlainWs> {
    PlainWs ws;
    explicit Connection(const asio::any_io_executor& strand) : ws(strand) {}
};

template <>
struct Connection<TlsWs> {
    net::TlsConfig tls;  // the SSL handle's configuration; outlives the stream
    TlsWs ws;
    Connection(const asio::any_io_executor& strand, net::TlsConfig config)
        : tls(std::move(config)), ws(strand, *tls) {}
};

// What the reader hands to the session, in the order the connection gave it.
struct FrameItem {
    enum class Kind { text, ping, close, ended, error };
    Kind kind;
    std::string data;                 // text: the frame's text; ping: its payload bytes
    boost::system::error_code error;  // error: the read error
};

using FrameQueue = AsyncQueue<FrameItem>;
using TextQueue = AsyncQueue<std::string>;

// The handshake request headers beyond the client's standard ones.
struct HandshakeHeaders {
    std::string origin;
    void operator()(websocket::request_type& request) const {
        request.set(beast::http::field::connection, "Upgrade");
        request.set("origin", origin);
    }
};

// Sees the WebSocket ping frames while the reader reads (the client answers them
// itself) and passes their payloads to the session in frame order.
struct PingObserver {
    std::shared_ptr<FrameQueue> frames;
    void operator()(websocket::frame_type kind, beast::string_view payload) const {
        if (kind != websocket::frame_type::ping) return;
        FrameItem item{FrameItem::Kind::ping, std::string(payload), {}};
        frames->try_push(item, kFrameQueueCapacity + kPingFrameOverflow);
    }
};

template <class Ws>
awaitable<std::optional<SessionError>> open_connection(Connection<Ws>& conn, const FeedAddress& address,
                                                       const FeedHooks& hooks) {
    asio::ip::tcp::resolver resolver(conn.ws.get_executor());
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(address.resolve_host, address.port, use_nothrow);
    if (resolve_ec) co_return transport_error(resolve_ec);

    auto& tcp = beast::get_lowest_layer(conn.ws);
    tcp.expires_after(std::min(cap_duration(hooks.connect_limit), nanoseconds(kConnectLimit)));
    auto [connect_ec, endpoint] = co_await tcp.async_connect(endpoints, use_nothrow);
    if (connect_ec) co_return transport_error(connect_ec);

    if constexpr (kIsTls<Ws>) {
        SSL* ssl = conn.ws.next_layer().native_handle();
        if (auto failure = net::prepare_client_connection(ssl, address.tls_host))
            co_return SessionError{*failure, {}, true};
        auto [tls_ec] = co_await conn.ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_nothrow);
        if (tls_ec) co_return transport_error(tls_ec, net::verification_failure_causes(ssl));
    }

    conn.ws.set_option(websocket::stream_base::decorator(
        HandshakeHeaders{util::reveal_pieces(util::kFeedOriginPieces)}));
    auto [handshake_ec] = co_await conn.ws.async_handshake(address.host_header, address.target, use_nothrow);
    if (handshake_ec) co_return transport_error(handshake_ec);
    tcp.expires_never();
    co_return std::nullopt;
}

// The reading half: one read at a time, each result handed to the session.
template <class Ws>
awaitable<void> read_frames(std::shared_ptr<Connection<Ws>> conn, std::shared_ptr<FrameQueue> frames) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await conn->ws.async_read(buffer, use_nothrow);
        if (ec) {
            FrameItem item{FrameItem::Kind::error, {}, ec};
            if (ec == websocket::error::closed) {
                item.kind = FrameItem::Kind::close;
            } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                       ec == beast::http::error::end_of_stream) {
                item.kind = FrameItem::Kind::ended;  // the connection ended without a close frame
            }
            co_await frames->push(std::move(item));
            co_return;
        }
        if (conn->ws.got_text()) {
            FrameItem item{FrameItem::Kind::text, beast::buffers_to_string(buffer.data()), {}};
            buffer.consume(buffer.size());
            if (!co_await frames->push(std::move(item))) co_return;
        } else {
            buffer.consume(buffer.size());  // binary messages are not part of the feed
        }
    }
}

// The sending half: every queued text goes out as one text frame, in order. A
// failed send ends the task; closing the queue's receiving side then lets the
// session's next attempt to queue a text see the writer gone.
template <class Ws>
awaitable<void> run_ws_writer(std::shared_ptr<Connection<Ws>> conn, std::shared_ptr<TextQueue> queue) {
    conn->ws.text(true);
    for (;;) {
        std::optional<std::string> text = co_await queue->pop();
        if (!text) break;
        auto [ec, size] = co_await conn->ws.async_write(asio::buffer(*text), use_nothrow);
        if (ec) break;
    }
    queue->close_receiving();
}

// Closes everything of a session when it ends, however it ends (return,
// error or cancellation): queued texts are not sent, the reader and the writer
// stop, and the connection closes without a close frame.
template <class Ws>
struct SessionTeardown {
    std::shared_ptr<Connection<Ws>> conn;
    std::shared_ptr<FrameQueue> frames;
    std::shared_ptr<TextQueue> writer;

    SessionTeardown(std::shared_ptr<Connection<Ws>> c, std::shared_ptr<FrameQueue> f, std::shared_ptr<TextQueue> w)
        : conn(std::move(c)), frames(std::move(f)), writer(std::move(w)) {}
    SessionTeardown(const SessionTeardown&) = delete;
    SessionTeardown& operator=(const SessionTeardown&) = delete;
    ~SessionTeardown() {
        writer->close_receiving();
        frames->close_receiving();
        // Runs on the session's strand, the only place the stream is used.
        beast::get_lowest_layer(conn->ws).close();
    }
};

// The keep-alive timer: a period, the next tick and the rule for late ticks.
struct KeepAlive {
    nanoseconds period = kInitialPingInterval;
    Clock::time_point next;
    // Late ticks are made up one right after another (after the open packet);
    // otherwise the next tick comes a full period after a late one.
    bool burst = false;

    void take(Clock::time_point now) { next = burst ? next + period : now + period; }
};

// A session that ended: none = success.
struct Ending {
    std::optional<SessionError> error;
};
using Step = std::optional<Ending>;  // none: the session goes on

Step end_with(SessionError error) { return Ending{std::move(error)}; }
Step end_with_success() { return Ending{std::nullopt}; }

// Wakes the session's wait when a deadline has passed.
struct WakeAtDeadline {
    std::shared_ptr<FrameQueue> frames;
    void operator()(const boost::system::error_code& ec) const {
        if (!ec) frames->wake();
    }
};

// The session's own state and packet handling; lives in the session coroutine.
class FeedSession {
public:
    FeedSession(const FeedConfig& config, AlertSender& alerts, const ShutdownFlag& shutdown,
                const FeedHooks& hooks, std::shared_ptr<FrameQueue> frames, std::shared_ptr<TextQueue> writer,
                const asio::any_io_executor& strand)
        : alerts_(alerts),
          shutdown_(shutdown),
          frames_(std::move(frames)),
          writer_(std::move(writer)),
          timer_(strand),
          namespace_("/" + config.receiver_id) {
        auto now = Clock::now();
        last_pong_ = now;
        keep_alive_.next = now;  // first tick at once
        open_deadline_ = now + std::min(cap_duration(hooks.open_packet_limit), nanoseconds(kOpenPacketLimit));
    }

    awaitable<std::optional<SessionError>> run() {
        // Whatever ends the session (its end, an error, a cancellation), the
        // payloads handed on are flushed: none of them is left unstored.
        struct FlushAtEnd {
            AlertSender& alerts;
            ~FlushAtEnd() { alerts.flush(); }
        } flush_at_end{alerts_};
        for (;;) {
            if (shutdown_ && shutdown_->load()) co_return std::nullopt;
            Step step = co_await next_step();
            if (step) {
                if (step->error) salvage_read_frames();
                co_return std::move(step->error);
            }
        }
    }

private:
    // Takes and handles one event: a pong notification, a due keep-alive tick or
    // the next item from the reader, waiting for whichever comes first.
    awaitable<Step> next_step() {
        for (;;) {
            if (pending_pongs_ > 0) {
                --pending_pongs_;
                last_pong_ = Clock::now();
                co_return std::nullopt;
            }
            auto now = Clock::now();
            if (!opened_ && now >= open_deadline_)
                co_return end_with(own_error("Przekroczono czas oczekiwania na pakiet otwarcia Engine.IO"));
            if (now >= keep_alive_.next) {
                keep_alive_.take(now);
                co_return co_await on_tick(now);
            }
            bool finished = false;
            if (auto item = frames_->try_pop(finished)) {
                yields_ = 0;
                co_return co_await on_item(std::move(*item));
            }
            if (finished) co_return end_with(own_error("Strumień WebSocket został zamknięty"));
            if (unflushed_ > 0) {
                // Before the payloads handed on are stored, the reader takes
                // what the connection already holds, so a burst is stored in
                // few transactions; a single alert waits for kReaderTurns
                // turns of the strand.
                if (yields_ < kReaderTurns) {
                    ++yields_;
                    co_await asio::post(timer_.get_executor(), asio::use_awaitable);
                    continue;
                }
                flush_alerts();
                continue;
            }

            auto deadline = opened_ ? keep_alive_.next : std::min(keep_alive_.next, open_deadline_);
            if (!timer_armed_ || armed_for_ != deadline) {
                timer_.expires_at(deadline);
                timer_.async_wait(WakeAtDeadline{frames_});
                armed_for_ = deadline;
                timer_armed_ = true;
            }
            co_await frames_->wait_for_items(asio::use_awaitable);
        }
    }

    awaitable<Step> on_tick(Clock::time_point now) {
        if (!opened_) co_return std::nullopt;
        nanoseconds since_pong = now > last_pong_ ? now - last_pong_ : nanoseconds::zero();
        if (since_pong > ping_interval_ + ping_timeout_) {
            QV_ERROR(kTarget, "[Tipply] Brak odpowiedzi pong na ping Engine.IO.");
            co_return end_with(own_error("Ping timeout"));
        }
        if (!co_await writer_->push(std::string(protocol::kPingPacket)))
            co_return end_with(own_error("Błąd wysyłania pingu"));
        co_return std::nullopt;
    }

    awaitable<Step> on_item(FrameItem item) {
        switch (item.kind) {
            case FrameItem::Kind::text: co_return co_await on_text(item.data);
            case FrameItem::Kind::ping:
                // Echoed as a text frame besides the client's own pong; a gone writer is ignored.
                co_await writer_->push(util::to_utf8_lossy(item.data));
                co_return std::nullopt;
            case FrameItem::Kind::close: co_return end_with(own_error("Połączenie zamknięte przez serwer"));
            case FrameItem::Kind::ended: co_return end_with(own_error("Strumień WebSocket został zamknięty"));
            case FrameItem::Kind::error: co_return end_with(transport_error(item.error));
        }
        co_return std::nullopt;
    }

    // The next packet of a frame that decodes to one; a decoding error is
    // logged and passed over. None at the end of the frame.
    static std::optional<protocol::FeedPacket> next_packet(protocol::PacketSplitter& packets) {
        while (auto packet_text = packets.next()) {
            auto decoded = protocol::decode_packet(*packet_text);
            if (auto* error = std::get_if<protocol::EngineIoError>(&decoded)) {
                QV_WARN(kTarget, "[Tipply] Błąd dekodowania ramki: {}", error->display());
                continue;
            }
            if (auto* packet = std::get_if<protocol::FeedPacket>(&decoded)) return std::move(*packet);
        }
        return std::nullopt;
    }

    awaitable<Step> on_text(const std::string& text) {
        auto packets = protocol::split_packets(text);
        while (auto packet = next_packet(packets)) {
            Step step = co_await on_packet(std::move(*packet));
            if (step) {
                // Donations later in the same frame were read already: they
                // still go to the relay, whatever ended the session.
                if (step->error) forward_events(packets);
                co_return step;
            }
        }
        co_return std::nullopt;
    }

    // Hands on the alert events among the remaining packet texts of a frame;
    // nothing else of them is handled. False when the relay is gone.
    bool forward_events(protocol::PacketSplitter& packets) {
        while (auto packet = next_packet(packets)) {
            auto* event = std::get_if<protocol::packet::Event>(&*packet);
            if (event && is_alert_event(*event) && !alerts_.send(std::move(event->payload))) return false;
        }
        return true;
    }

    // A session that ends with an error may leave frames the reader has already
    // taken off the connection; the donations in them are handed on, never dropped.
    void salvage_read_frames() {
        bool finished = false;
        while (auto item = frames_->try_pop(finished)) {
            if (item->kind != FrameItem::Kind::text) continue;
            auto packets = protocol::split_packets(item->data);
            if (!forward_events(packets)) return;
        }
    }

    void flush_alerts() {
        unflushed_ = 0;
        yields_ = 0;
        alerts_.flush();
    }

    bool is_alert_event(const protocol::packet::Event& event) const {
        return event.ns == namespace_ && (event.name == "alert" || event.name == "donation");
    }

    awaitable<Step> on_packet(protocol::FeedPacket packet) {
        namespace p = protocol::packet;
        if (auto* open = std::get_if<p::Open>(&packet)) co_return co_await on_open(*open);
        if (std::holds_alternative<p::Close>(packet))
            co_return end_with(own_error("Serwer zamknął sesję Engine.IO"));
        if (auto* ping = std::get_if<p::Ping>(&packet)) {
            co_await writer_->push(protocol::pong_packet(ping->data));
            co_return std::nullopt;
        }
        if (std::holds_alternative<p::Pong>(packet)) {
            if (pending_pongs_ < kPongQueueCapacity) ++pending_pongs_;
            co_return std::nullopt;
        }
        if (auto* connect = std::get_if<p::NamespaceConnect>(&packet)) {
            if (connect->ns == namespace_ && !connected_) {
                connected_ = true;
                QV_INFO(kTarget, "[Tipply] Połączono; oczekiwanie na alerty ({})", namespace_);
            }
            co_return std::nullopt;
        }
        if (auto* disconnect = std::get_if<p::NamespaceDisconnect>(&packet)) {
            if (disconnect->ns == namespace_) co_return end_with(own_error("Serwer odłączył namespace"));
            co_return std::nullopt;
        }
        if (auto* refused = std::get_if<p::NamespaceError>(&packet)) {
            // Carries the server's text: never a transport error.
            if (refused->ns == namespace_) co_return end_with(own_error("Błąd namespace: " + refused->message));
            co_return std::nullopt;
        }
        auto& event = std::get<p::Event>(packet);
        if (!is_alert_event(event)) co_return std::nullopt;
        if (!alerts_.send(std::move(event.payload))) co_return end_with_success();
        if (++unflushed_ >= kIntakeBatch) flush_alerts();
        co_return std::nullopt;
    }

    awaitable<Step> on_open(const protocol::packet::Open& open) {
        auto now = Clock::now();
        ping_interval_ = std::max(millis_capped(open.ping_interval_ms), kKeepAliveFloor);
        ping_timeout_ = std::max(millis_capped(open.ping_timeout_ms), kKeepAliveFloor);
        keep_alive_ = KeepAlive{ping_interval_, now, true};
        opened_ = true;
        last_pong_ = now;
        auto connect = protocol::namespace_connect_packet(namespace_);
        if (auto* error = std::get_if<protocol::EngineIoError>(&connect)) co_return end_with(own_error(error->display()));
        co_await writer_->push(std::move(std::get<std::string>(connect)));
        co_return std::nullopt;
    }

    AlertSender& alerts_;
    const ShutdownFlag& shutdown_;
    std::shared_ptr<FrameQueue> frames_;
    std::shared_ptr<TextQueue> writer_;
    asio::steady_timer timer_;
    bool timer_armed_ = false;
    Clock::time_point armed_for_;

    const std::string namespace_;
    nanoseconds ping_interval_ = kInitialPingInterval;
    nanoseconds ping_timeout_ = kInitialPingTimeout;
    Clock::time_point last_pong_;
    Clock::time_point open_deadline_;
    bool opened_ = false;
    bool connected_ = false;
    KeepAlive keep_alive_;
    std::size_t pending_pongs_ = 0;  // the pong queue: notifications not yet taken
    std::size_t unflushed_ = 0;      // payloads handed on since the last flush
    int yields_ = 0;                 // turns given to the reader since the last frame
};

// Never destroyed: sessions may still hold passes while the process ends.
net::AsyncGate& connect_gate() {
    static auto* gate = new net::AsyncGate(kConnectAttemptsInFlight);
    return *gate;
}

template <class Ws>
awaitable<std::optional<SessionError>> connect_and_run(const FeedAddress& address, const FeedConfig& config,
                                                       AlertSender& alerts, const ShutdownFlag& shutdown,
                                                       const FeedHooks& hooks) {
    asio::any_io_executor strand = co_await asio::this_coro::executor;
    std::shared_ptr<Connection<Ws>> conn;
    if constexpr (kIsTls<Ws>) {
        // The pins are chosen anew for every session; the configuration for
        // them is the process-wide one (prepared once, shared with other
        // sessions and clients of the same pins), so a connect parses no roots.
        net::TlsConfig tls = hooks.trust ? net::pinned_client_config(address.tls_host, *hooks.trust)
                                         : net::pinned_client_config(address.tls_host);
        conn = std::make_shared<Connection<Ws>>(strand, std::move(tls));
    } else {
        conn = std::make_shared<Connection<Ws>>(strand);
    }

    auto frames = std::make_shared<FrameQueue>(strand, kFrameQueueCapacity);
    auto writer = std::make_shared<TextQueue>(strand, kWriterQueueCapacity);
    SessionTeardown<Ws> teardown{conn, frames, writer};

    {
        auto pass = co_await connect_gate().enter();
        if (auto failure = co_await open_connection(*conn, address, hooks)) co_return failure;
    }

    conn->ws.control_callback(PingObserver{frames});
    asio::co_spawn(strand, read_frames(conn, frames), asio::detached);
    asio::co_spawn(strand, run_ws_writer(conn, writer), asio::detached);

    FeedSession session(config, alerts, shutdown, hooks, frames, writer, strand);
    co_return co_await session.run();
}

// The whole session on one strand: connection, reader, writer and keep-alive.
awaitable<std::optional<SessionError>> session_on_strand(const FeedConfig& config, AlertSender& alerts,
                                                         const ShutdownFlag& shutdown, const FeedHooks& hooks) {
    auto parsed = parse_feed_address(config.websocket_url);
    if (auto* failure = std::get_if<SessionError>(&parsed)) co_return std::move(*failure);
    const auto& address = std::get<FeedAddress>(parsed);
    if (address.tls) co_return co_await connect_and_run<TlsWs>(address, config, alerts, shutdown, hooks);
    co_return co_await connect_and_run<PlainWs>(address, config, alerts, shutdown, hooks);
}

}  // namespace

awaitable<std::optional<SessionError>> run_feed_session(const FeedConfig& config, AlertSender& alerts,
                                                        const ShutdownFlag& shutdown, const FeedHooks& hooks) {
    auto executor = co_await asio::this_coro::executor;
    auto strand = net::strand_for(executor);
    if (strand == executor) co_return co_await session_on_strand(config, alerts, shutdown, hooks);
    co_return co_await net::await_on(strand, session_on_strand(config, alerts, shutdown, hooks));
}

}  // namespace quorvane::clients
