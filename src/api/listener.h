#pragma once
// The listening side of the local HTTP server: turning the configured host and
// port into socket addresses and opening a listener on one of them. Used only
// by server.cpp; kept apart so that the connection code stays one concept.
//
// Errors are texts in the form clients of the server report them:
//   a system error   "<description> (os error <number>)" (util::os_error_text)
//   a failed look-up "failed to lookup address information: <resolver text>"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvane::api {

struct Lookup {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // in the resolver's order
    std::optional<std::string> error;
};

// "host:port" read as one literal socket address ("1.2.3.4:80", "[::1]:80")
// gives that address; otherwise the host is looked up with getaddrinfo on a
// thread of its own (the caller's executor resumes the coroutine).
boost::asio::awaitable<Lookup> resolve_listen_address(const std::string& host, std::uint16_t port);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// Creates a non-blocking, close-on-exec TCP socket of the endpoint's family,
// sets SO_REUSEADDR, binds, listens (backlog 128) and hands the socket to
// `acceptor`. None on success; else the failed step's error text (the socket
// is closed then).
std::optional<std::string> open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                         const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvane::api
