#pragma once
// The one HTTP/1.1 client of the core: StreamElements tips, the Tipply e-mail
// look-up and the requests of the user's rules.
//
// Connections: by default one request = one fresh connection (resolve, TCP,
// TLS for https, request, whole response, close). A client made with
// `max_idle_connections` > 0 keeps up to that many idle connections, shared by
// everyone holding the client, and sends a later request to the same server
// (address, port, TLS name) over one of them:
//   - a connection is kept only when its response ended by its own length with
//     nothing after it, and neither side said "Connection: close";
//   - it is closed after `idle_limit` idle (sooner when the server's
//     "Keep-Alive: timeout=N" allows less: N - 1 s), and when anything arrived
//     on it while idle (an end of stream, an alert, stray bytes) it is closed
//     instead of used;
//   - a request that fails on a kept connection fails like any other (Io
//     error): the client never sends a request a second time by itself, so a
//     failed POST is one attempt of its caller, never a hidden second one.
// Kept connections belong to the io_context they were made on and are closed
// with it.
//
// Every client:
//   - per-client default headers, added when the request does not carry a
//     header of the same name (ASCII case-insensitive);
//   - a whole-request time limit per client (resolve to the last body byte);
//   - any method, any byte body; Content-Length is set for a non-empty body;
//   - redirects are never followed (a 3xx is returned as it is);
//   - proxy variables (http_proxy, HTTPS_PROXY, ...) are never read;
//   - a header name that is no token, or a value with a control character other
//     than TAB or with DEL, is refused before anything is sent (the error names
//     the header, never its value).
//
// Errors carry a display text and a chain of causes, nearest first. Our own texts
// never contain the URL, a header value or anything the server sent, so the
// certificate-failure classifier only ever sees transport wording.
//
// Threads: an HttpClient is immutable after creation and may serve any number of
// concurrent requests from any thread. `request` runs on the calling coroutine's
// executor: on the caller's own strand when it runs on one, else internally on
// a strand of its executor; a kept connection goes on with the strand it was
// made on.
// Cancelling the calling task ends the request and closes its connection. The
// client must outlive every request made with it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "net/tls.h"

namespace quorvane::net {

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// A request that produced no (complete) response, or a body that could not be read.
struct HttpError {
    enum class Kind {
        InvalidRequest,  // bad URL, scheme, header name or value: nothing was sent
        Resolve,         // host name resolution
        Connect,         // TCP connect
        Tls,             // TLS set-up or handshake (certificate failures included)
        Timeout,         // the whole-request time limit ran out
        Io,              // writing the request or reading the response
    };
    Kind kind;
    std::string text;                 // display text (Polish, ours)
    std::vector<std::string> causes;  // nearest first (library texts, verifier texts)

    // text + " " + each cause.
    std::string chain_text() const;
};

struct HttpResponse {
    unsigned status = 0;
    HttpHeaders headers;  // as received, in order
    std::string body;
    // Set when the status line and headers arrived but the body could not be
    // read completely (then `body` holds what arrived).
    std::optional<HttpError> body_error;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

using HttpResult = boost::system::result<HttpResponse, HttpError>;

// A request checked and laid out once: its method, URL and headers (with the
// client's default headers) as the bytes that precede the body. It is sent any
// number of times with different bodies, so a relay's tips, which differ only
// in their body, pay for no URL parsing or header checks. Made by
// HttpClient::prepare and sent through the client that made it. Immutable;
// copies share the layout; any thread.
class PreparedRequest {
public:
    struct Layout;  // http_client.cpp
    explicit PreparedRequest(std::shared_ptr<const Layout> layout) : layout_(std::move(layout)) {}
    const Layout& layout() const { return *layout_; }

private:
    std::shared_ptr<const Layout> layout_;
};

using PreparedResult = boost::system::result<PreparedRequest, HttpError>;

// How long an idle kept connection waits for its next request before the
// client closes it, when the server gives no "Keep-Alive: timeout=N" (with one
// the client keeps it N - 1 s at most). Alerts come seconds to minutes apart: a
// limit near a minute lets single tips seconds apart ride one connection instead
// of paying a TLS handshake each. Front servers commonly keep idle connections
// 60 s (load balancers) to 75 s (nginx); 55 s stays under the common 60 s, so a
// request is rarely sent just as the server closes (it would be lost in
// flight). A server that closes sooner without saying so costs only a new
// connection: one on which anything arrived while idle is never used.
inline constexpr std::chrono::seconds kIdleConnectionLimit{55};

struct HttpClientOptions {
    HttpHeaders default_headers;
    // Whole-request limit; none = no limit.
    std::optional<std::chrono::steady_clock::duration> timeout;
    // For https URLs, taken at the first TLS connection; none = standard
    // validation against the built-in roots.
    LazyTlsConfig tls;
    // "ip:port" (IPv6 bracketed) to connect to instead of the URL's authority.
    std::optional<std::string> connect_to;
    // Largest response body read; a longer body is a body error.
    std::size_t body_limit = 8 * 1024 * 1024;
    // Idle connections kept for later requests; 0 = a fresh connection per request.
    std::size_t max_idle_connections = 0;
    // How long a kept connection may wait idle for its next request.
    std::chrono::steady_clock::duration idle_limit = kIdleConnectionLimit;
};

// True when `value` may be sent as a header value (no control character other
// than TAB, no DEL).
bool is_valid_header_value(std::string_view value);
// True when `name` is a non-empty HTTP token.
bool is_valid_header_name(std::string_view name);

// The standard reason phrase of a status code, empty when it has none.
std::string_view canonical_reason(unsigned status);
// "404 Not Found", or "599 <unknown status code>" for a code without a phrase.
std::string status_text(unsigned status);

class HttpClient {
public:
    // Fails (with the reason) when a default header is invalid.
    static boost::system::result<std::shared_ptr<const HttpClient>, std::string> create(
        HttpClientOptions options);
    // No default headers, no time limit, standard validation without pins.
    static std::shared_ptr<const HttpClient> create_default();

    // A client over the caller's pinned TLS configuration. When `options` cannot
    // be used (a default header that is no valid header value), the client keeps
    // the same TLS configuration, timeout and address and drops the default
    // headers: it is never replaced by an unpinned client. A configuration that
    // still cannot be used ends the process with status 8 (exit_tls_setup_failed).
    static std::shared_ptr<const HttpClient> create_pinned_with_fallback(HttpClientOptions options,
                                                                         std::string_view host);

    // Sends one request and reads the whole response. `url` is http:// or
    // https://; `headers` are sent before the missing default headers.
    boost::asio::awaitable<HttpResult> request(std::string method, std::string url,
                                               HttpHeaders headers, std::string body) const;

    // The checks and layout of `request` without sending anything: an
    // InvalidRequest error for what `request` would refuse.
    PreparedResult prepare(std::string_view method, std::string_view url, const HttpHeaders& headers) const;

    // `request` with a prepared method, URL and headers.
    boost::asio::awaitable<HttpResult> send(PreparedRequest request, std::string body) const;

    const HttpClientOptions& options() const { return options_; }

    explicit HttpClient(HttpClientOptions options);

private:
    HttpClientOptions options_;
    std::uint64_t pool_id_;  // names this client's kept connections (never reused)
};

// exit_on_tls_interception (tls.h) of an HTTP client error.
bool exit_on_tls_interception(const HttpError& error);

}  // namespace quorvane::net
