#include "net/http_client.h"

#include <atomic>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "net/idle_connections.h"
#include "net/strands.h"

namespace quorvane::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

HttpError make_error(HttpError::Kind kind, std::string text, std::vector<std::string> causes = {}) {
    return HttpError{kind, std::move(text), std::move(causes)};
}

HttpError invalid_request(std::string text) { return make_error(HttpError::Kind::InvalidRequest, std::move(text)); }

}  // namespace

struct PreparedRequest::Layout {
    bool tls = false;
    std::string server_name;   // URL host without brackets: SNI and certificate check
    std::string connect_host;  // what is resolved (URL host or connect_to)
    std::string connect_port;
    bool head_method = false;    // HEAD: the response has no body
    bool keep_alive = true;      // the request lets its connection carry another one
    bool always_length = false;  // POST, PUT, PATCH: a Content-Length even for no body
    // The start line and fields as sent without a body when no Content-Length
    // is due (ends with the empty line); unused when always_length.
    std::string head;
    // The start line and fields without Content-Length (nor a "chunked"
    // coding), for the body's Content-Length field and the empty line to follow.
    std::string head_before_length;

    detail::ConnectionKey key() const { return {tls, connect_host, connect_port, server_name}; }

    // The bytes of the request with `body`, as Beast would serialize the
    // request with its Content-Length set for that body.
    std::string wire(const std::string& body) const {
        if (body.empty() && !always_length) return head;
        const std::string length = std::to_string(body.size());
        std::string bytes;
        bytes.reserve(head_before_length.size() + length.size() + body.size() + 20);
        bytes += head_before_length;
        bytes += "Content-Length: ";
        bytes += length;
        bytes += "\r\n\r\n";
        bytes += body;
        return bytes;
    }
};

namespace {

// One sending of a prepared request.
struct Prepared {
    explicit Prepared(PreparedRequest r) : request(std::move(r)) {}

    PreparedRequest request;
    std::string wire;  // the request's bytes
    std::optional<std::chrono::steady_clock::time_point> deadline;
    TlsConfig tls_config;
    std::size_t body_limit = 0;
    std::size_t max_idle = 0;  // the client's max_idle_connections
    std::chrono::steady_clock::duration idle_limit{};

    const PreparedRequest::Layout& layout() const { return request.layout(); }
    detail::ConnectionKey key() const { return layout().key(); }
};

// The start line and fields of `request` as Beast writes them, ending with the
// empty line.
std::string header_bytes(const http::request<http::empty_body>& request) {
    http::fields::writer writer(request.base(), request.version(), request.method());
    std::string bytes;
    for (const auto buffer : writer.get()) bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
    return bytes;
}

// The client's kept connections, as one request sees them.
struct PoolUse {
    detail::IdleConnections* idle = nullptr;  // none: the client keeps no connections
    std::uint64_t id = 0;                     // the client's pool
    std::optional<detail::IdleConnection> taken;  // an idle connection handed to this request
};

// Splits "host:port" / "[v6]:port"; none when malformed.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::make_pair(std::string(host), std::string(port));
}

std::vector<std::string> cause_of(const boost::system::error_code& ec) { return {ec.message()}; }

template <class Conn>
void arm_watchdog(asio::steady_timer& timer, const std::shared_ptr<Conn>& conn,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return;
    timer.expires_at(*deadline);
    // Closing (not cancelling) the socket: when the deadline passes between two
    // reads of a composed operation, or between two endpoints of a connect, no
    // operation is pending to cancel, and the next one would wait unbounded; on a
    // closed socket it fails at once.
    timer.async_wait([conn](const boost::system::error_code& ec) {
        if (ec) return;
        conn->timed_out = true;
        conn->resolver.cancel();
        beast::get_lowest_layer(conn->stream).close();
    });
}

HttpError timeout_error() { return make_error(HttpError::Kind::Timeout, "przekroczono limit czasu żądania"); }

template <class Conn>
asio::awaitable<std::optional<HttpError>> resolve_and_connect(std::shared_ptr<Conn> conn, const Prepared& prepared) {
    const PreparedRequest::Layout& layout = prepared.layout();
    auto [resolve_ec, endpoints] =
        co_await conn->resolver.async_resolve(layout.connect_host, layout.connect_port, kAsTuple);
    if (resolve_ec) {
        if (conn->timed_out) co_return timeout_error();
        co_return make_error(HttpError::Kind::Resolve, "nie udało się ustalić adresu serwera", cause_of(resolve_ec));
    }
    // A connect would open the socket the watchdog may have closed already.
    if (conn->timed_out) co_return timeout_error();
    auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(conn->stream).async_connect(endpoints, kAsTuple);
    (void)endpoint;
    if (connect_ec) {
        if (conn->timed_out) co_return timeout_error();
        co_return make_error(HttpError::Kind::Connect, "nie udało się połączyć z serwerem", cause_of(connect_ec));
    }
    // A request is written whole, right after the TLS handshake's last flight:
    // it must not wait for the server's delayed acknowledgement of that flight.
    boost::system::error_code ignored;
    beast::get_lowest_layer(conn->stream).socket().set_option(tcp::no_delay(true), ignored);
    co_return std::nullopt;
}

// The "timeout" parameter of a Keep-Alive header ("timeout=5, max=100").
std::optional<std::chrono::seconds> keep_alive_timeout(std::string_view value) {
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view part = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        auto equals = part.find('=');
        if (equals == std::string_view::npos || !ascii_iequal(part.substr(0, equals), "timeout")) continue;
        std::string_view digits = part.substr(equals + 1);
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
        if (digits.empty() || digits.size() > 9) return std::nullopt;
        std::int64_t seconds = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            seconds = seconds * 10 + (c - '0');
        }
        return std::chrono::seconds(seconds);
    }
    return std::nullopt;
}

struct Exchanged {
    HttpResult result;
    // How long the connection may wait idle for another request; none = close it.
    std::optional<std::chrono::steady_clock::duration> keep_for;
};

// How long a connection whose exchange ended well may be kept: only when the
// client keeps connections, the response ended by its own length (not by the
// end of the stream), nothing beyond it arrived, and neither side asked to
// close. The server's Keep-Alive timeout, less a second, shortens the limit.
template <class Body>
std::optional<std::chrono::steady_clock::duration> keep_duration(const Prepared& prepared,
                                                                 const http::response_parser<Body>& parser,
                                                                 const beast::flat_buffer& buffer) {
    if (prepared.max_idle == 0 || !parser.is_done() || parser.need_eof() || buffer.size() != 0) return std::nullopt;
    if (!prepared.layout().keep_alive || !parser.get().keep_alive()) return std::nullopt;
    std::chrono::steady_clock::duration limit = prepared.idle_limit;
    if (auto hint = parser.get().find("Keep-Alive"); hint != parser.get().end()) {
        if (auto timeout = keep_alive_timeout(hint->value())) {
            limit = std::min<std::chrono::steady_clock::duration>(limit, *timeout - std::chrono::seconds(1));
        }
    }
    if (limit <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    return limit;
}

// Writes the request and reads the response on a connected (and, for TLS,
// handshaken) stream.
template <class Conn>
asio::awaitable<Exchanged> exchange(std::shared_ptr<Conn> conn, Prepared& prepared) {
    auto [write_ec, written] = co_await asio::async_write(conn->stream, asio::buffer(prepared.wire), kAsTuple);
    (void)written;
    if (write_ec) {
        if (conn->timed_out) co_return Exchanged{timeout_error(), std::nullopt};
        co_return Exchanged{make_error(HttpError::Kind::Io, "błąd wysyłania żądania", cause_of(write_ec)),
                            std::nullopt};
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(prepared.body_limit);
    if (prepared.layout().head_method) parser.skip(true);
    auto [head_ec, head_bytes] = co_await http::async_read_header(conn->stream, buffer, parser, kAsTuple);
    (void)head_bytes;
    if (head_ec) {
        if (conn->timed_out) co_return Exchanged{timeout_error(), std::nullopt};
        if (head_ec == http::error::end_of_stream) {
            co_return Exchanged{make_error(HttpError::Kind::Io, "błąd odczytu odpowiedzi",
                                           {"połączenie zamknięte przez serwer przed odpowiedzią"}),
                                std::nullopt};
        }
        co_return Exchanged{make_error(HttpError::Kind::Io, "błąd odczytu odpowiedzi", cause_of(head_ec)),
                            std::nullopt};
    }

    HttpResponse response;
    if (!parser.is_done()) {
        auto [body_ec, body_bytes] = co_await http::async_read(conn->stream, buffer, parser, kAsTuple);
        (void)body_bytes;
        if (body_ec) {
            response.body_error = conn->timed_out
                                      ? timeout_error()
                                      : make_error(HttpError::Kind::Io, "błąd odczytu treści odpowiedzi",
                                                   cause_of(body_ec));
        }
    }
    std::optional<std::chrono::steady_clock::duration> keep_for;
    if (!response.body_error) keep_for = keep_duration(prepared, parser, buffer);
    auto& message = parser.get();
    response.status = message.result_int();
    for (const auto& field : message) {
        response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    response.body = std::move(message.body());
    co_return Exchanged{std::move(response), keep_for};
}

template <class Conn>
std::shared_ptr<Conn> new_connection(const asio::any_io_executor& ex, const Prepared& prepared) {
    if constexpr (std::is_same_v<Conn, detail::TlsConnection>) {
        return std::make_shared<Conn>(beast::ssl_stream<beast::tcp_stream>(ex, *prepared.tls_config),
                                      tcp::resolver(ex));
    } else {
        return std::make_shared<Conn>(beast::tcp_stream(ex), tcp::resolver(ex));
    }
}

// The idle connection handed to this request, when it is of this kind and
// nothing arrived on it while it waited; otherwise it is closed here.
template <class Conn>
std::shared_ptr<Conn> usable_taken_connection(std::optional<detail::IdleConnection>& taken) {
    std::shared_ptr<Conn> conn;
    if (taken) {
        if (auto* held = std::get_if<std::shared_ptr<Conn>>(&taken->connection)) conn = std::move(*held);
        taken.reset();
    }
    if (conn && !detail::still_usable(*conn)) conn.reset();
    return conn;
}

// Resolve, TCP connect and, for TLS, the handshake of a new connection.
template <class Conn>
asio::awaitable<std::optional<HttpError>> open_connection(std::shared_ptr<Conn> conn, const Prepared& prepared) {
    if (auto err = co_await resolve_and_connect(conn, prepared)) co_return err;
    if constexpr (std::is_same_v<Conn, detail::TlsConnection>) {
        if (auto err = prepare_client_connection(conn->stream.native_handle(), prepared.layout().server_name)) {
            co_return make_error(HttpError::Kind::Tls, "nie udało się przygotować połączenia TLS", {*err});
        }
        auto [handshake_ec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::client, kAsTuple);
        if (handshake_ec) {
            if (conn->timed_out) co_return timeout_error();
            auto causes = cause_of(handshake_ec);
            for (auto& cause : verification_failure_causes(conn->stream.native_handle())) causes.push_back(cause);
            co_return make_error(HttpError::Kind::Tls, "uzgadnianie TLS nie powiodło się", std::move(causes));
        }
    }
    co_return std::nullopt;
}

// One request over a kept connection of the pool when one is usable, else over
// a new one; afterwards the connection goes back to the pool or is closed.
template <class Conn>
asio::awaitable<HttpResult> run_request(Prepared prepared, PoolUse pool) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer watchdog(ex);

    std::shared_ptr<Conn> conn = usable_taken_connection<Conn>(pool.taken);
    const bool reused = conn != nullptr;
    if (!reused) conn = new_connection<Conn>(ex, prepared);
    arm_watchdog(watchdog, conn, prepared.deadline);
    if (!reused) {
        if (auto err = co_await open_connection(conn, prepared)) co_return *err;
    }
    Exchanged exchanged = co_await exchange(conn, prepared);

    // A watchdog that fired already (its handler may be queued) could still
    // close the socket under the next request: such a connection is not kept.
    const std::size_t cancelled = watchdog.cancel();
    const bool watchdog_quiet = !prepared.deadline || cancelled == 1;
    if (pool.idle && exchanged.keep_for && watchdog_quiet) {
        detail::IdleConnection idle{pool.id, prepared.key(), std::chrono::steady_clock::now() + *exchanged.keep_for,
                                    std::move(conn)};
        pool.idle->put(std::move(idle), prepared.max_idle);
        co_return std::move(exchanged.result);
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(conn->stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return std::move(exchanged.result);
}

std::uint64_t next_pool_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

}  // namespace

// ---- Errors, headers, statuses ----

std::string HttpError::chain_text() const { return error_chain_text(text, causes); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (ascii_iequal(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  kTokenSymbols.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

std::string_view canonical_reason(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string status_text(unsigned status) {
    auto reason = canonical_reason(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

bool exit_on_tls_interception(const HttpError& error) {
    return exit_on_tls_interception(error.text, error.causes);
}

// ---- Client ----

boost::system::result<std::shared_ptr<const HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
    for (const auto& h : options.default_headers) {
        if (!is_valid_header_name(h.name)) return std::string("niepoprawna nazwa nagłówka");
        if (!is_valid_header_value(h.value)) return fmt::format("niepoprawna wartość nagłówka {}", h.name);
    }
    if (options.connect_to && !split_host_port(*options.connect_to)) {
        return std::string("niepoprawny adres połączenia");
    }
    return std::make_shared<const HttpClient>(std::move(options));
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_id_(next_pool_id()) {}

std::shared_ptr<const HttpClient> HttpClient::create_default() {
    return std::make_shared<const HttpClient>(HttpClientOptions{});
}

std::shared_ptr<const HttpClient> HttpClient::create_pinned_with_fallback(HttpClientOptions options,
                                                                         std::string_view host) {
    HttpClientOptions without_headers = options;
    without_headers.default_headers.clear();
    auto client = create(std::move(options));
    if (client) return std::move(*client);
    auto fallback = create(std::move(without_headers));
    if (fallback) return std::move(*fallback);
    exit_tls_setup_failed(host, fallback.error());
}

asio::awaitable<HttpResult> HttpClient::request(std::string method, std::string url, HttpHeaders headers,
                                                std::string body) const {
    auto prepared = prepare(method, url, headers);
    if (!prepared) co_return prepared.error();
    co_return co_await send(std::move(*prepared), std::move(body));
}

PreparedResult HttpClient::prepare(std::string_view method, std::string_view url, const HttpHeaders& headers) const {
    auto layout = std::make_shared<PreparedRequest::Layout>();
    // boost::urls views point into `url`, which the caller keeps alive for this call.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return invalid_request("niepoprawny adres URL");
    const boost::urls::url_view& u = *parsed;
    const std::string scheme = u.scheme();
    std::string default_port;
    if (ascii_iequal(scheme, "https")) {
        layout->tls = true;
        default_port = "443";
    } else if (ascii_iequal(scheme, "http")) {
        default_port = "80";
    } else {
        return invalid_request("nieobsługiwany schemat adresu");
    }
    if (!u.has_authority()) return invalid_request("niepoprawny adres URL");
    std::string host_header;
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::name:
            layout->server_name = std::string(u.encoded_host());
            host_header = layout->server_name;
            break;
        case boost::urls::host_type::ipv6:
            layout->server_name = u.host_ipv6_address().to_string();
            host_header = "[" + layout->server_name + "]";
            break;
        default:
            return invalid_request("niepoprawny adres URL");
    }
    if (layout->server_name.empty() || layout->server_name.find('%') != std::string::npos) {
        return invalid_request("niepoprawny adres URL");
    }
    std::string port = u.has_port() ? std::string(u.port()) : default_port;
    if (port.empty()) port = default_port;
    if (port != default_port) host_header += ":" + port;

    if (options_.connect_to) {
        auto target = split_host_port(*options_.connect_to);
        if (!target) return invalid_request("niepoprawny adres połączenia");
        layout->connect_host = target->first;
        layout->connect_port = target->second;
    } else {
        layout->connect_host = layout->server_name;
        layout->connect_port = port;
    }

    if (!is_valid_header_name(method)) return invalid_request("niepoprawna metoda HTTP");
    std::string target(u.encoded_path());
    if (target.empty()) target = "/";
    if (u.has_query()) {
        target += '?';
        target += u.encoded_query();
    }

    http::request<http::empty_body> req;
    req.version(11);
    req.method_string(method);
    req.target(target);
    req.set(http::field::host, host_header);
    auto add = [&](const HttpHeader& h) -> std::optional<HttpError> {
        if (!is_valid_header_name(h.name)) return invalid_request("niepoprawna nazwa nagłówka");
        if (!is_valid_header_value(h.value)) {
            return invalid_request(fmt::format("niepoprawna wartość nagłówka {}", h.name));
        }
        if (ascii_iequal(h.name, "host")) {
            req.set(http::field::host, h.value);
        } else {
            req.insert(h.name, h.value);
        }
        return std::nullopt;
    };
    for (const auto& h : headers) {
        if (auto err = add(h)) return *err;
    }
    for (const auto& h : options_.default_headers) {
        bool present = false;
        for (const auto& own : headers) present = present || ascii_iequal(own.name, h.name);
        if (present) continue;
        if (auto err = add(h)) return *err;
    }
    layout->head_method = req.method() == http::verb::head;
    layout->keep_alive = req.keep_alive();
    layout->always_length = req.method() == http::verb::post || req.method() == http::verb::put ||
                            req.method() == http::verb::patch;
    if (!layout->always_length) layout->head = header_bytes(req);
    req.content_length(boost::none);
    layout->head_before_length = header_bytes(req);
    layout->head_before_length.resize(layout->head_before_length.size() - 2);  // the empty line
    return PreparedRequest(std::move(layout));
}

asio::awaitable<HttpResult> HttpClient::send(PreparedRequest request, std::string body) const {
    Prepared prepared(std::move(request));
    const PreparedRequest::Layout& layout = prepared.layout();
    prepared.wire = layout.wire(body);
    if (options_.timeout) prepared.deadline = std::chrono::steady_clock::now() + *options_.timeout;
    prepared.body_limit = options_.body_limit;
    prepared.max_idle = options_.max_idle_connections;
    prepared.idle_limit = options_.idle_limit;
    if (layout.tls) prepared.tls_config = options_.tls ? options_.tls.get() : standard_client_config();

    auto ex = co_await asio::this_coro::executor;
    PoolUse pool;
    if (prepared.max_idle > 0) {
        pool.idle = &asio::use_service<detail::IdleConnections>(asio::query(ex, asio::execution::context));
        pool.id = pool_id_;
        pool.taken = pool.idle->take(pool_id_, prepared.key());
    }
    // The connection, its resolver and the watchdog live on one strand, so the
    // watchdog's close never races the operations it ends: the caller's own
    // strand when it runs on one (no hop on the way to the socket), else a new
    // one. A kept connection stays on the strand it was made on.
    asio::any_io_executor strand = pool.taken ? pool.taken->executor() : strand_for(ex);
    const bool tls = layout.tls;
    auto job = tls ? run_request<detail::TlsConnection>(std::move(prepared), std::move(pool))
                          : run_request<detail::PlainConnection>(std::move(prepared), std::move(pool));
    if (strand == ex) co_return co_await std::move(job);
    co_return co_await await_on(strand, std::move(job));
}

}  // namespace quorvane::net
