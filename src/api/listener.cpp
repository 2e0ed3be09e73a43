/*
 * Resolves the configured host and port to socket addresses and opens the listening socket.
 * resolve_listen_address first tries the text as a literal IPv4 or bracketed IPv6 address; only
 * otherwise does it call getaddrinfo, which blocks, on a detached thread that posts the result
 * back to the awaiting coroutine's executor. open_listener builds the socket with raw system calls
 * so that each failing step is reported as an os error text, then hands the descriptor to the asio
 * acceptor.
 */
#include "api/listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/number.h"
#include "util/os_error.h"

namespace quorvane::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using util::os_error_text;

constexpr int kListenBacklog = 128;

// "1.2.3.4:80" or "[::1]:80" as one socket address; none for anything else.
std::optional<tcp::endpoint> literal_socket_address(std::string_view text) {
    boost::system::error_code ec;
    // The bracketed form needs "]:" followed by a port; "[::1]" without a port is not a literal.
    if (text.starts_with("[")) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        auto port = util::parse_u16(text.substr(close + 2));
        if (ec || !port) return std::nullopt;
        return tcp::endpoint(address, *port);
    }
    // The last colon splits host from port, so an unbracketed IPv6 text such as "::1:80" leaves
    // "::1", which make_address_v4 rejects, and that host goes to the resolver instead.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    auto port = util::parse_u16(text.substr(colon + 1));
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(address, *port);
}

// The system resolver (blocking).
Lookup blocking_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Both address families are asked for; SOCK_STREAM keeps one entry per address instead of one
    // per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        // EAI_SYSTEM means the reason is in errno rather than in the resolver's own codes.
        if (status == EAI_SYSTEM) return Lookup{{}, os_error_text(errno)};
        return Lookup{{}, std::string("failed to lookup address information: ") + ::gai_strerror(status)};
    }
    Lookup lookup;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            tcp::endpoint endpoint;
            // The service argument was null, so the copied address carries no useful port and the
            // requested one is set after the copy; entries of other families are skipped.
            std::memcpy(endpoint.data(), entry->ai_addr, sizeof(sockaddr_in));
            endpoint.port(port);
            lookup.endpoints.push_back(endpoint);
        } else if (entry->ai_family == AF_INET6) {
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), entry->ai_addr, sizeof(sockaddr_in6));
            endpoint.port(port);
            lookup.endpoints.push_back(endpoint);
        }
    }
    ::freeaddrinfo(found);
    return lookup;
}

// Runs blocking_lookup on a thread of its own and resumes the caller on its executor.
struct LookupInitiation {
    template <typename Handler>
    void operator()(Handler handler, std::string host, std::uint16_t port) const {
        auto executor = asio::get_associated_executor(handler);
        // The work guard keeps the caller's executor counted as busy while the thread blocks, so
        // its context does not run out of work before the result arrives.
        auto work = asio::make_work_guard(executor);
        std::thread([handler = std::move(handler), work = std::move(work), host = std::move(host), port]() mutable {
            Lookup lookup = blocking_lookup(host, port);
            auto target = work.get_executor();
            // Posting resumes the coroutine on its own executor, never on the lookup thread.
            asio::post(target, [handler = std::move(handler), lookup = std::move(lookup)]() mutable {
                std::move(handler)(std::move(lookup));
            });
        }).detach();
    }
};

}  // namespace

asio::awaitable<Lookup> resolve_listen_address(const std::string& host, std::uint16_t port) {
    const std::string text = host + ":" + std::to_string(port);
    // A literal address returns at once, without starting a thread.
    if (auto literal = literal_socket_address(text)) co_return Lookup{{*literal}, std::nullopt};
    // The text ends in ":<port>", so the part before its last colon is exactly host.
    auto colon = text.rfind(':');
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Lookup)>(
        LookupInitiation{}, asio::use_awaitable, text.substr(0, colon), port);
}

bool is_loopback_endpoint(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

std::optional<std::string> open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    const tcp protocol = endpoint.protocol();
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error_text(errno);
    // errno is read before close, which may overwrite it.
    auto fail = [fd]() {
        int error = errno;
        ::close(fd);
        return os_error_text(error);
    };
    int on = 1;
    // SO_REUSEADDR lets a restarted server bind the port while earlier connections still linger in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return fail();
    if (::listen(fd, kListenBacklog) != 0) return fail();
    boost::system::error_code ec;
    // On success the acceptor owns the descriptor; on failure it is closed here and the error
    // comes from ec.
    acceptor.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return os_error_text(ec.value());
    }
    return std::nullopt;
}

}  // namespace quorvane::api
