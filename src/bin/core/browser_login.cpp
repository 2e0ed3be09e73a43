/*
 * Guides an interactive login that stores credentials the user pastes into the secret store, using
 * a visible browser driven over its DevTools protocol. browser_login first tries to attach to a
 * browser already serving DevTools on options.attach_port. Failing that, it locates an executable,
 * starts it in its own process group with a fixed profile directory, and reads the DevTools
 * address from the browser's error output. DevToolsConnection services the WebSocket on a private
 * I/O thread and matches replies to commands by id. StartedBrowser owns the child, its stderr
 * drainer thread and the interrupt handlers that kill the group. After a new page opens, each
 * credential is prompted for, and the browser is asked to close.
 */
#include "bin/core/browser_login.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/secret_store.h"
#include "util/hidden.h"
#include "util/hidden_texts.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

// Passed to posix_spawn so the browser inherits this process's environment.
extern char** environ;

namespace quorvane::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "quorvane::core::browser_login";
// A relative path, so the profile lives under whatever the current working directory is when the
// login runs.
constexpr const char* kProfileDir = "./moj_profil_sesji";
// Names are tried in this order, and each name is searched through every PATH directory before the
// next name is tried.
constexpr std::array<const char*, 8> kBrowserNames = {
    "chrome",  "chrome-browser", "google-chrome-stable", "chromium",
    "chromium-browser", "msedge", "microsoft-edge", "microsoft-edge-stable"};
// A longer version body makes the read fail, and fetch_debugger_url returns none.
constexpr std::size_t kVersionBodyLimit = 1024 * 1024;
// Caps each incoming DevTools message at 64 MiB; a larger one ends the read loop with an error.
constexpr std::size_t kMaxDevToolsMessage = 64 * 1024 * 1024;
// How much of the browser's error output is kept for an error message; the rest
// is read and dropped.
constexpr std::size_t kKeptErrorOutput = 64 * 1024;
// A line longer than this cannot carry the DevTools address; it is dropped.
constexpr std::size_t kMaxStderrLine = 16 * 1024;
// The 20 ms step at which the waits below recheck the browser's state.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

struct LoginPrompt {
    std::string_view key;
    std::string_view label;
};

// The prompts appear in this order; each key is the secret-store name that prompt_credential
// writes.
constexpr std::array<LoginPrompt, 4> kLoginPrompts = {{
    {"cf_clearance", "Tipply cf_clearance (cookie/localStorage)"},
    {"auth_token", "Tipply auth_token (localStorage)"},
    {"receiver_id", "Tipply receiver_id (UUID)"},
    {"api_key", "Klucz API (opcjonalny)"},
}};

// Flushed at once so each line appears before the program waits for typed input.
void print_line(const ConsoleIo& io, std::string_view text) {
    fmt::print(io.out, "{}\n", text);
    std::fflush(io.out);
}

// --- JSON -------------------------------------------------------------------

// JSON from the browser (version document, DevTools messages) is read with the
// shared nesting limit.
std::optional<json> parse_outside_json(std::string_view text) {
    // A parse failure or a document nested deeper than the shared limit gives none.
    auto parsed = util::parse_json(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The browser's DevTools WebSocket address from its version document, when the
// document is an object holding all six text fields.
std::optional<std::string> debugger_url_from_version(std::string_view body) {
    // A document missing any one field, say "V8-Version", or holding a number in place of a
    // string, gives none.
    const auto document = parse_outside_json(body);
    if (!document || !document->is_object()) return std::nullopt;
    for (const char* field : {"Browser", "Protocol-Version", "User-Agent", "V8-Version", "WebKit-Version",
                              "webSocketDebuggerUrl"}) {
        const auto it = document->find(field);
        if (it == document->end() || !it->is_string()) return std::nullopt;
    }
    return (*document)["webSocketDebuggerUrl"].get<std::string>();
}

// --- WebSocket addresses -------------------------------------------------------

// A ws:// address split into what the connection needs. Parsed by hand with
// strict rules (Boost.URL 1.81 reads "ws://127.0.0.1.example:1/" as the host
// 127.0.0.1, which a loopback check must never accept).
struct WsEndpoint {
    std::string host;         // as written; an IPv6 address keeps its brackets
    std::uint16_t port = 80;
    std::string host_header;  // the authority as written
    std::string target;       // path and query, at least "/"; the fragment is dropped

    // The host for the resolver (IPv6 without brackets).
    std::string resolver_host() const {
        // "[::1]" becomes "::1"; any other host is returned unchanged.
        if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
        return host;
    }
};

// Accepts "ws://" host [":" port] [path] [?query] [#fragment] with a host that
// is a name, an IPv4 text or a bracketed IPv6 text, no user information, a
// decimal port up to 65535 and no blanks or control characters anywhere.
std::optional<WsEndpoint> parse_ws_address(std::string_view address) {
    // Any space, control byte (0x00 to 0x20) or DEL anywhere rejects the whole address.
    for (const char c : address)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    constexpr std::string_view scheme = "ws://";
    if (address.size() < scheme.size() || !util::ascii_iequals(address.substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::string_view rest = address.substr(scheme.size());
    // The authority ends at the first '/', '?' or '#'; the remainder, if any, becomes the
    // resource.
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view resource = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    // An '@' would introduce user information and is refused outright.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    WsEndpoint endpoint;
    std::string_view port_text;
    bool has_port = false;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        // Requires at least one character between the brackets: "[]" is rejected, "[1]" passes
        // this check.
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        endpoint.host = std::string(authority.substr(0, close + 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            // After ']' only ":port" may follow, so "[::1]x" is rejected.
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        // Splits at the first colon. An unbracketed "a:b:c" leaves port text "b:c", which the
        // digit check then rejects.
        const auto colon = authority.find(':');
        endpoint.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
        // ":9222" with no host is rejected.
        if (endpoint.host.empty()) return std::nullopt;
    }
    if (has_port) {
        // At most five digits keeps stoul far from overflow. "99999" passes here and is then
        // rejected by the 65535 bound.
        if (port_text.empty() || port_text.size() > 5 ||
            port_text.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        const unsigned long port = std::stoul(std::string(port_text));
        if (port > 65535) return std::nullopt;
        endpoint.port = static_cast<std::uint16_t>(port);
    }
    // The Host header carries the authority exactly as written, including any port.
    endpoint.host_header = std::string(authority);
    resource = resource.substr(0, resource.find('#'));
    endpoint.target = std::string(resource);
    if (endpoint.target.empty() || endpoint.target.front() != '/') endpoint.target.insert(0, "/");
    return endpoint;
}

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

// --- The DevTools connection ----------------------------------------------------

// One DevTools WebSocket connection serviced on the login's own I/O thread: a
// reader coroutine takes every message from the browser and hands replies to the
// command waiting for their id; commands are sent from the calling thread one at
// a time. Events are read and dropped.
class DevToolsConnection {
public:
    // The work guard keeps run() from returning while idle. thread_ is declared last so it starts
    // only once ioc_ and the guard exist.
    DevToolsConnection() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}

    ~DevToolsConnection() {
        // Closes the socket first so the pending read fails. Resetting the guard then lets run()
        // return, and ws_ is destroyed only after the I/O thread has joined.
        release();
        work_.reset();
        thread_.join();
        ws_.reset();
    }

    DevToolsConnection(const DevToolsConnection&) = delete;
    DevToolsConnection& operator=(const DevToolsConnection&) = delete;

    // Asks the browser on 127.0.0.1:`port` for its version document and returns
    // the accepted webSocketDebuggerUrl; none on any failure or after `deadline`.
    std::optional<std::string> fetch_debugger_url(std::uint16_t port, Clock::time_point deadline) {
        // The coroutine runs on the I/O thread while the caller blocks on the future; calling this
        // from the I/O thread itself would deadlock.
        auto job = [this, port, deadline]() -> asio::awaitable<std::optional<std::string>> {
            beast::tcp_stream stream(ioc_);
            // One expiry covers the connect, the write and the read.
            stream.expires_at(deadline);
            // The version document is always requested from IPv4 loopback.
            const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
            auto [connect_error] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
            if (connect_error) co_return std::nullopt;
            http::request<http::empty_body> request{http::verb::get, "/json/version", 11};
            request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
            request.set(http::field::content_type, "application/json");
            auto [write_error, written] =
                co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
            if (write_error) co_return std::nullopt;
            beast::flat_buffer buffer;
            http::response_parser<http::string_body> parser;
            parser.body_limit(kVersionBodyLimit);
            auto [read_error, read] =
                co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            beast::error_code ignored;
            // Shutdown errors are ignored; the read's own result decides the outcome.
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            if (read_error) co_return std::nullopt;
            auto url = debugger_url_from_version(parser.get().body());
            // An address that fails to parse, or names a non-loopback host, is refused even when
            // the document is otherwise valid.
            if (!url || !is_loopback_devtools_url(*url)) co_return std::nullopt;
            co_return url;
        };
        return asio::co_spawn(ioc_, std::move(job), asio::use_future).get();
    }

    // Opens the WebSocket connection to `address` and starts servicing it.
    // Returns the failure's text, none on success.
    std::optional<std::string> connect(const std::string& address, Clock::time_point deadline) {
        const auto endpoint = parse_ws_address(address);
        if (!endpoint) return fmt::format("Invalid DevTools address: {}", address);
        auto job = [this, endpoint = *endpoint, deadline]() -> asio::awaitable<std::optional<std::string>> {
            // ws_ is created on the I/O thread, the only thread that touches it.
            ws_.emplace(ioc_);
            auto& lowest = beast::get_lowest_layer(*ws_);
            // The deadline bounds the connect and the handshake through the stream's expiry.
            lowest.expires_at(deadline);
            tcp::resolver resolver(ioc_);
            auto [resolve_error, results] = co_await resolver.async_resolve(
                endpoint.resolver_host(), std::to_string(endpoint.port), tcp::resolver::numeric_service,
                asio::as_tuple(asio::use_awaitable));
            if (resolve_error) co_return fmt::format("DevTools connection failed: {}", describe(resolve_error));
            auto [connect_error, connected] =
                co_await lowest.async_connect(results, asio::as_tuple(asio::use_awaitable));
            if (connect_error) co_return fmt::format("DevTools connection failed: {}", describe(connect_error));
            auto [handshake_error] = co_await ws_->async_handshake(endpoint.host_header, endpoint.target,
                                                                   asio::as_tuple(asio::use_awaitable));
            if (handshake_error)
                co_return fmt::format("DevTools handshake failed: {}", describe(handshake_error));
            // The expiry is lifted once the connection is open, so idle time between commands does
            // not drop it.
            lowest.expires_never();
            ws_->read_message_max(kMaxDevToolsMessage);
            ws_->text(true);
            // Set before the reader starts, so commands sent from now on are written.
            open_ = true;
            auto reader = [this]() -> asio::awaitable<void> { co_await read_loop(); };
            // Detached: the reader runs until the connection fails or closes, then reports through
            // end.
            asio::co_spawn(ioc_, std::move(reader), asio::detached);
            co_return std::nullopt;
        };
        return asio::co_spawn(ioc_, std::move(job), asio::use_future).get();
    }

    // Sends one command and waits up to `limit` for its answer. Returns the
    // command's result, or the failure's text.
    std::variant<json, std::string> call(std::string_view method, json params, std::chrono::milliseconds limit) {
        // Ids start at 1, and the atomic increment keeps them unique across calling threads.
        const std::int64_t id = next_id_++;
        std::future<Reply> answer;
        {
            std::lock_guard lock(mutex_);
            // Once the connection has ended, its first reason is returned without sending
            // anything.
            if (ended_) return *ended_;
            // The promise is registered before the command is sent, so a reply that arrives
            // quickly still finds its entry.
            answer = pending_[id].get_future();
        }
        // Shared ownership keeps the text alive until async_write finishes, even if call has
        // already timed out and returned.
        auto text = std::make_shared<std::string>(
            json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
        auto send = [this, id, text]() -> asio::awaitable<void> {
            if (!open_) {
                complete(id, Reply{false, {}, std::string("DevTools connection is not open")});
                co_return;
            }
            auto [ec, n] = co_await ws_->async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
            // Only a write failure completes the entry here; on success, the reader's dispatch
            // delivers the answer.
            if (ec) complete(id, Reply{false, {}, fmt::format("DevTools write failed: {}", describe(ec))});
        };
        asio::co_spawn(ioc_, std::move(send), asio::detached);
        // On timeout the entry is erased, so a late reply is dropped by complete.
        if (answer.wait_for(limit) != std::future_status::ready) {
            std::lock_guard lock(mutex_);
            pending_.erase(id);
            return std::string("Request timed out.");
        }
        Reply reply = answer.get();
        if (!reply.ok) return std::move(reply.error);
        return std::move(reply.result);
    }

    // Ends the connection (without a closing handshake) and stops its servicing.
    void release() {
        // Runs on the I/O thread so ws_ is never touched concurrently. Closing the socket makes
        // the pending read fail, which ends read_loop through end.
        auto job = [this]() -> asio::awaitable<void> {
            if (ws_) {
                beast::error_code ignored;
                beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
                beast::get_lowest_layer(*ws_).socket().close(ignored);
            }
            open_ = false;
            co_return;
        };
        // Blocks until the job has run, so the socket is closed when release returns.
        asio::co_spawn(ioc_, std::move(job), asio::use_future).get();
    }

private:
    struct Reply {
        bool ok = false;
        json result;
        std::string error;
    };

    asio::awaitable<void> read_loop() {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // A normal close and a lost connection are reported with different texts to every
                // waiting command.
                end(ec == websocket::error::closed ? std::string("DevTools connection closed by the browser")
                                                   : fmt::format("DevTools connection lost: {}", describe(ec)));
                co_return;
            }
            const std::string message = beast::buffers_to_string(buffer.data());
            // The buffer is emptied after each message and reused for the next read.
            buffer.consume(buffer.size());
            dispatch(message);
        }
    }

    void dispatch(std::string_view message) {
        const auto value = parse_outside_json(message);
        // Unparseable text, or JSON that is not an object, is dropped silently.
        if (!value || !value->is_object()) return;
        const auto id = value->find("id");
        if (id == value->end() || !id->is_number_integer()) return;  // an event
        Reply reply;
        // An "error" member fails the command, with its "message" text when that is a string, else
        // "unknown error".
        if (const auto error = value->find("error"); error != value->end()) {
            std::string text = "unknown error";
            if (error->is_object()) {
                const auto message_field = error->find("message");
                if (message_field != error->end() && message_field->is_string())
                    text = message_field->get<std::string>();
            }
            reply.error = fmt::format("DevTools command failed: {}", text);
        } else {
            reply.ok = true;
            const auto result = value->find("result");
            // A reply without "result" counts as success with an empty object.
            reply.result = result != value->end() ? *result : json::object();
        }
        complete(id->get<std::int64_t>(), std::move(reply));
    }

    // An unknown id (timed out, or already failed by end) is ignored. Erasing the entry ensures
    // each promise is set only once.
    void complete(std::int64_t id, Reply reply) {
        std::lock_guard lock(mutex_);
        const auto it = pending_.find(id);
        if (it == pending_.end()) return;
        it->second.set_value(std::move(reply));
        pending_.erase(it);
    }

    // The connection is gone: every waiting and later command fails with `why`.
    void end(std::string why) {
        std::lock_guard lock(mutex_);
        open_ = false;
        // Only the first reason is kept; later failures do not replace it.
        if (!ended_) ended_ = why;
        for (auto& [id, promise] : pending_) promise.set_value(Reply{false, {}, why});
        pending_.clear();
    }

    // Concurrency hint 1: a single thread runs this context.
    asio::io_context ioc_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    // Used only on the I/O thread.
    std::optional<websocket::stream<beast::tcp_stream>> ws_;
    std::atomic<bool> open_{false};
    std::atomic<std::int64_t> next_id_{1};
    // Guards pending_ and ended_.
    std::mutex mutex_;
    // Each command in flight, keyed by id, until its reply, timeout or the connection's end.
    std::map<std::int64_t, std::promise<Reply>> pending_;
    std::optional<std::string> ended_;
    std::thread thread_;  // last: starts after everything it uses exists
};

// --- A started browser -------------------------------------------------------------

// Kills the started browser's process group when the user interrupts the login
// (Ctrl+C and friends), then lets the earlier action run.
constexpr std::array<int, 4> kInterruptSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
// Holds the browser's pid, which is also its process-group id. sig_atomic_t lets the signal
// handler read it.
volatile std::sig_atomic_t g_browser_group = 0;
// Saved handlers, indexed in the same order as kInterruptSignals, restored by the handler or by
// the destructor.
struct sigaction g_previous_interrupt_actions[kInterruptSignals.size()];

extern "C" void kill_browser_and_reraise(int sig) {
    // A negative pid sends SIGKILL to the whole group, helper processes included.
    if (g_browser_group > 0) kill(-static_cast<pid_t>(g_browser_group), SIGKILL);
    for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) {
        if (kInterruptSignals[i] == sig) sigaction(sig, &g_previous_interrupt_actions[i], nullptr);
    }
    // The signal is blocked while its handler runs, so the re-raised one is delivered with the
    // restored action once this returns.
    raise(sig);
}

// The DevTools WebSocket address a started browser printed.
struct DevToolsAddress {
    std::string url;
};

// A normal exit with code 1 gives "1", a kill by signal 9 gives "signal 9", and anything else
// gives the raw status.
std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
    return std::to_string(status);
}

// A browser process this login started, in a process group of its own, with its
// error output drained by a thread of its own until the browser is gone. The
// destructor kills (SIGKILL to the group) and reaps a browser that still runs.
class StartedBrowser {
public:
    // Starts `executable`; returns the failure's text when it cannot be started.
    static std::variant<std::unique_ptr<StartedBrowser>, std::string> start(const std::filesystem::path& executable) {
        // The constructor is private, so every instance comes from here. Heap ownership keeps
        // `this` fixed for the drainer thread.
        auto browser = std::unique_ptr<StartedBrowser>(new StartedBrowser());
        // On failure the unique_ptr's destructor closes any pipe ends already opened; pid_ is
        // still -1, so nothing is killed.
        if (auto error = browser->spawn(executable)) return *error;
        return browser;
    }

    ~StartedBrowser() {
        // A browser that was never reaped is killed and waited for here.
        if (pid_ > 0 && !reaped_) {
            QV_WARN(kLogTarget, "Browser was not closed manually, it will be killed automatically in the background");
            kill_and_reap();
        } else if (pid_ > 0) {
            // The browser itself is reaped, but processes it started may remain in its group.
            kill(-pid_, SIGKILL);  // helpers left in the group
        }
        // The drainer stops before its descriptors are closed below.
        stop_draining();
        // Handlers are restored only when spawn installed them, which happens only after the child
        // started.
        if (pid_ > 0) {
            g_browser_group = 0;
            for (std::size_t i = 0; i < kInterruptSignals.size(); ++i)
                sigaction(kInterruptSignals[i], &g_previous_interrupt_actions[i], nullptr);
        }
        for (int fd : {stderr_fd_, stop_read_fd_, stop_write_fd_})
            if (fd >= 0) close(fd);
    }

    StartedBrowser(const StartedBrowser&) = delete;
    StartedBrowser& operator=(const StartedBrowser&) = delete;

    // Waits for the DevTools address on the browser's error output. Returns the
    // address, or the failure's text (the browser is then killed and reaped).
    std::variant<DevToolsAddress, BrowserLoginError> wait_for_address(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (address_) return DevToolsAddress{*address_};
            // The browser has exited. Up to 500 ms are allowed for the drainer to reach end of
            // output, so a final address line is not missed.
            if (poll_exit()) {
                // Let the drainer take what the browser wrote before it ended.
                cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return at_end_ || read_failed_; });
                if (address_) return DevToolsAddress{*address_};
                return BrowserLoginError{fmt::format(
                    "Browser process exited with status {} before websocket URL could be resolved, stderr: {}",
                    exit_status_text(exit_status_), collected_text())};
            }
            std::optional<std::string> failure;
            if (read_failed_) {
                failure = fmt::format(
                    "Input/Output error while resolving websocket URL from browser process, stderr: {}",
                    collected_text());
            } else if (Clock::now() >= deadline) {
                failure = fmt::format("Timeout while resolving websocket URL from browser process, stderr: {}",
                                      collected_text());
            }
            if (failure) {
                // The mutex is released before the blocking kill and reap, which do not use it.
                lock.unlock();
                kill_and_reap();
                return BrowserLoginError{std::move(*failure)};
            }
            // Wakes on the drainer's notification, or every 20 ms to recheck exit and the
            // deadline.
            cv_.wait_for(lock, kPollInterval);
        }
    }

    // Gives the browser up to `limit` to exit on its own (its output is still
    // drained meanwhile); a browser still running is killed by the destructor.
    void wait_for_exit(std::chrono::milliseconds limit) {
        // Only waits; a browser still running after `limit` is left for the destructor.
        const auto deadline = Clock::now() + limit;
        while (!poll_exit() && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
    }

private:
    StartedBrowser() = default;

    std::optional<std::string> spawn(const std::filesystem::path& executable) {
        int err_pipe[2];
        int stop_pipe[2];
        // O_CLOEXEC keeps these pipe ends out of other children; the browser gets only the write
        // end, through dup2 onto stderr.
        if (pipe2(err_pipe, O_CLOEXEC) != 0) return fmt::format("Failed to launch browser: {}", std::strerror(errno));
        // Stored at once so the destructor closes it if a later step fails.
        stderr_fd_ = err_pipe[0];
        if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
            // The write end is not stored anywhere, so it must be closed here on this path.
            close(err_pipe[1]);
            return fmt::format("Failed to launch browser: {}", std::strerror(errno));
        }
        stop_read_fd_ = stop_pipe[0];
        stop_write_fd_ = stop_pipe[1];

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        // Closes every descriptor from 3 upward in the child, leaving it only stdin, stdout and
        // stderr.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        sigset_t no_signals;
        sigemptyset(&no_signals);
        sigset_t default_signals;
        sigemptyset(&default_signals);
        // The child starts with no signals blocked, and these signals reset to default, rather
        // than inheriting this process's handlers or ignored state.
        for (int sig : kInterruptSignals) sigaddset(&default_signals, sig);
        sigaddset(&default_signals, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes, &no_signals);
        posix_spawnattr_setsigdefault(&attributes, &default_signals);
        // Process group 0 makes the child the leader of a new group whose id equals its pid, so
        // kill(-pid) reaches all its helpers.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        // Port 0 lets the browser choose a free port; drain then finds the chosen address in its
        // error output.
        std::vector<std::string> args = {executable.string(),
                                         "--remote-debugging-port=0",
                                         std::string("--user-data-dir=") + kProfileDir,
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "about:blank"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        pid_t pid = -1;
        // posix_spawn does not search PATH, so `executable` must be a path. It returns an error
        // number rather than setting errno.
        const int rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // The parent drops its write end so the drainer sees end of file once the browser side
        // closes.
        close(err_pipe[1]);
        if (rc != 0)
            return fmt::format("Failed to launch browser {}: {}", executable.string(), std::strerror(rc));
        pid_ = pid;

        // Handlers are installed only after a successful spawn, saving the earlier actions for
        // restoration.
        g_browser_group = pid;
        struct sigaction action {};
        action.sa_handler = kill_browser_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kInterruptSignals.size(); ++i)
            sigaction(kInterruptSignals[i], &action, &g_previous_interrupt_actions[i]);

        // The drainer starts only once every descriptor it polls is in place.
        drainer_ = std::thread([this] { drain(); });
        return std::nullopt;
    }

    // Reads the browser's error output until its end or until told to stop,
    // looking for the DevTools address line until it is found.
    void drain() {
        // Holds the current partial line across chunks until its newline arrives.
        std::string line;
        bool dropping_line = false;
        std::array<char, 8192> chunk;
        for (;;) {
            pollfd fds[2] = {{stderr_fd_, POLLIN, 0}, {stop_read_fd_, POLLIN, 0}};
            // A poll failure other than EINTR ends the read as failed, which wait_for_address
            // reports as an I/O error.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                finish_reading(true);
                return;
            }
            // Any event on the stop pipe ends draining without marking the output as ended.
            if (fds[1].revents != 0) return;
            const ssize_t n = read(stderr_fd_, chunk.data(), chunk.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero means end of output; a negative result is a read failure.
            if (n <= 0) {
                finish_reading(n < 0);
                return;
            }
            std::lock_guard lock(mutex_);
            const std::string_view data(chunk.data(), static_cast<std::size_t>(n));
            // Only the first 64 KiB are kept for error messages; later bytes are dropped.
            if (collected_.size() < kKeptErrorOutput)
                collected_.append(data.substr(0, kKeptErrorOutput - collected_.size()));
            // Once the address is found, output is still drained and collected but no longer
            // scanned.
            if (address_) continue;
            for (const char c : data) {
                if (c != '\n') {
                    // A line longer than the cap is dropped whole at its newline rather than
                    // scanned cut short.
                    if (line.size() < kMaxStderrLine)
                        line.push_back(c);
                    else
                        dropping_line = true;
                    continue;
                }
                if (!dropping_line) look_for_address(line);
                line.clear();
                dropping_line = false;
                if (address_) break;
            }
            if (address_) cv_.notify_all();
        }
    }

    // Called with mutex_ held.
    void look_for_address(std::string_view line) {
        constexpr std::string_view marker = "listening on ";
        const auto at = line.find(marker);
        if (at == std::string_view::npos) return;
        const std::string_view address = util::trim_white_space(line.substr(at + marker.size()));
        if (address.substr(0, 2) != "ws" || address.find("devtools/browser") == std::string_view::npos) return;
        address_ = std::string(address);
    }

    void finish_reading(bool failed) {
        std::lock_guard lock(mutex_);
        at_end_ = true;
        read_failed_ = failed;
        cv_.notify_all();
    }

    // Invalid bytes in the collected output are replaced, so the error text stays valid UTF-8.
    std::string collected_text() const { return util::to_utf8_lossy(collected_); }

    // Reaps the browser when it has exited. Touches only pid_/reaped_/exit_status_,
    // which only the login's thread uses.
    bool poll_exit() {
        if (reaped_) return true;
        int status = 0;
        // WNOHANG returns 0 while the browser still runs, leaving reaped_ false.
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            exit_status_ = status;
        }
        return reaped_;
    }

    void kill_and_reap() {
        if (reaped_) return;
        kill(-pid_, SIGKILL);
        int status = 0;
        // Blocks until the browser is reaped, retrying when a signal interrupts the wait.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        exit_status_ = status;
    }

    void stop_draining() {
        if (!drainer_.joinable()) return;
        const char wake = 1;
        // One byte on the stop pipe wakes the drainer's poll; a write interrupted by a signal is
        // retried.
        while (write(stop_write_fd_, &wake, 1) < 0 && errno == EINTR) {
        }
        drainer_.join();
    }

    // Used only by the login's thread.
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = 0;
    int stderr_fd_ = -1;
    int stop_read_fd_ = -1;
    int stop_write_fd_ = -1;
    std::thread drainer_;
    // Guards what the drainer reports: collected_, address_, at_end_, read_failed_.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string collected_;
    std::optional<std::string> address_;
    bool at_end_ = false;
    bool read_failed_ = false;
};

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info;
    // Requires a regular file that this process may execute; directories and non-executable files
    // are skipped.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

BrowserLoginOptions BrowserLoginOptions::from_environment() {
    BrowserLoginOptions options;
    // An unset variable leaves the option absent.
    if (const char* chrome = std::getenv("CHROME")) options.chrome = chrome;
    if (const char* path = std::getenv("PATH")) options.path = path;
    return options;
}

std::optional<std::filesystem::path> find_browser_executable(const BrowserLoginOptions& options) {
    std::error_code ec;
    // A non-empty CHROME path is taken if it merely exists; it is not checked for being
    // executable.
    if (options.chrome && !options.chrome->empty() && std::filesystem::exists(*options.chrome, ec))
        return std::filesystem::path(*options.chrome);
    if (options.path) {
        for (const char* name : kBrowserNames) {
            std::string_view rest = *options.path;
            for (;;) {
                const auto colon = rest.find(':');
                const std::string_view dir = rest.substr(0, colon);
                // Empty PATH entries, as in "a::b", are skipped rather than read as the current
                // directory.
                if (!dir.empty()) {
                    const auto candidate = std::filesystem::path(dir) / name;
                    if (is_executable_file(candidate)) return candidate;
                }
                if (colon == std::string_view::npos) break;
                rest.remove_prefix(colon + 1);
            }
        }
    }
    for (const auto& location : options.fallback_locations) {
        // Fallback locations likewise need only exist.
        if (std::filesystem::exists(location, ec)) return location;
    }
    return std::nullopt;
}

bool is_loopback_devtools_url(std::string_view url) {
    const auto endpoint = parse_ws_address(url);
    if (!endpoint) return false;
    // The whole host is compared, so "127.0.0.1.example" fails. "LocalHost" passes, since that
    // comparison ignores case.
    return endpoint->host == "127.0.0.1" || endpoint->host == "[::1]" ||
           util::ascii_iequals(endpoint->host, "localhost");
}

std::optional<BrowserLoginError> browser_login(platform::SecretStore& store, const ConsoleIo& io,
                                               const BrowserLoginOptions& options) {
    print_line(io, "=== Tipply Login (Chromium - widoczne okno) ===");

    // Declared before the connection: the connection ends first, then the browser.
    std::unique_ptr<StartedBrowser> browser;
    // The first connection is used only for the attach attempt.
    auto devtools = std::make_unique<DevToolsConnection>();

    bool attached = false;
    {
        // One deadline bounds both the version request and the WebSocket connect.
        const auto deadline = Clock::now() + options.attach_limit;
        if (auto url = devtools->fetch_debugger_url(options.attach_port, deadline))
            attached = !devtools->connect(*url, deadline).has_value();
    }
    if (attached) {
        print_line(io, "Połączono z istniejącą przeglądarką przez port debugowania 9222.");
    } else {
        // A fresh connection replaces one that may have been left half-open or ended by the failed
        // attach.
        devtools = std::make_unique<DevToolsConnection>();
        print_line(io, "Nie wykryto przeglądarki z portem debugowania 9222.");
        print_line(io, "Uruchamiam nową instancję Chromium (widoczne okno, profil: ./moj_profil_sesji)...");
        const auto found = find_browser_executable(options);
        if (!found) return BrowserLoginError{"Could not auto detect a chrome executable"};
        std::error_code ec;
        // canonical resolves links; if it fails, the path as found is used.
        auto executable = std::filesystem::canonical(*found, ec);
        if (ec) executable = *found;
        auto started = StartedBrowser::start(executable);
        if (auto* error = std::get_if<std::string>(&started)) return BrowserLoginError{*error};
        browser = std::move(std::get<std::unique_ptr<StartedBrowser>>(started));
        auto address = browser->wait_for_address(options.address_limit);
        // On failure wait_for_address has already killed and reaped the browser.
        if (auto* error = std::get_if<BrowserLoginError>(&address)) return std::move(*error);
        // A fresh deadline of command_limit from now bounds the connect to the started browser.
        if (auto error = devtools->connect(std::get<DevToolsAddress>(address).url, Clock::now() + options.command_limit))
            return BrowserLoginError{*error};
    }

    // The new page's address is assembled by util::reveal_pieces.
    auto opened = devtools->call("Target.createTarget",
                                 json{{"url", util::reveal_pieces(util::kLoginPagePieces)}},
                                 options.command_limit);
    if (auto* error = std::get_if<std::string>(&opened)) return BrowserLoginError{*error};

    print_line(io, "Otworzono stronę logowania Tipply w oknie Chromium.");
    fmt::print(io.out, "Zaloguj się w oknie przeglądarki, a następnie wklej poniżej uzyskane tokeny.\n\n");
    std::fflush(io.out);
    // Each prompt runs in kLoginPrompts order and writes its answer into `store`.
    for (const auto& prompt : kLoginPrompts) prompt_credential(prompt.key, prompt.label, store, io);
    print_line(io, "Zakończono konfigurację. Możesz zamknąć przeglądarkę i uruchomić ponownie program bez flag.");

    // Sent in both cases, so an attached browser the login did not start is also asked to close.
    auto closed = devtools->call("Browser.close", json::object(), options.command_limit);
    if (auto* error = std::get_if<std::string>(&closed)) return BrowserLoginError{*error};
    // The connection and its I/O thread end before the wait for the browser's exit.
    devtools.reset();
    // Only a browser this login started is waited for; the destructor kills it if it outlives
    // exit_limit.
    if (browser) browser->wait_for_exit(options.exit_limit);
    return std::nullopt;
}

}  // namespace quorvane::core
