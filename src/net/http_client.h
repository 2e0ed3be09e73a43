#pragma once
// The one HTTP/1.1 client of the core: StreamElements tips, the Tipply e-mail
// look-up and the requests of the user's rules.
//
// One request = one fresh connection (resolve, TCP, TLS for https, request,
// whole response, close); nothing is pooled, so a failed connection never makes
// a second POST of the same tip behind the caller's back.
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
// executor (internally on a strand of it). Cancelling the calling task ends the
// request and closes its connection.

#include <chrono>
#include <cstddef>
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

struct HttpClientOptions {
    HttpHeaders default_headers;
    // Whole-request limit; none = no limit.
    std::optional<std::chrono::steady_clock::duration> timeout;
    // For https URLs; none = standard validation against the built-in roots.
    TlsConfig tls;
    // "ip:port" (IPv6 bracketed) to connect to instead of the URL's authority.
    std::optional<std::string> connect_to;
    // Largest response body read; a longer body is a body error.
    std::size_t body_limit = 8 * 1024 * 1024;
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

    const HttpClientOptions& options() const { return options_; }

    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

private:
    HttpClientOptions options_;
};

// exit_on_tls_interception (tls.h) of an HTTP client error.
bool exit_on_tls_interception(const HttpError& error);

}  // namespace quorvane::net
