/*
 * Refuses API requests from foreign web pages or naming a foreign host, but only when no API key
 * is configured. refuse_foreign_request checks an Origin header against the server's own origins,
 * then the Host field and any absolute-form target authority against loopback names and the
 * configured host; either mismatch gives a 403 JSON error. Helpers strip brackets, user info and
 * ports so that bare host names are compared.
 */
#include "api/local_guard.h"

#include <string>

#include "util/text.h"

namespace quorvane::api {
namespace {

// "/api" and paths under "/api/" count; "/apix" does not.
bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

std::string bracketed(std::string_view host) {
    // An IPv6 host gets brackets for its URL form, so "::1" becomes "[::1]"; an already bracketed
    // host is kept.
    if (host.find(':') != std::string_view::npos && !host.starts_with("[")) return "[" + std::string(host) + "]";
    return std::string(host);
}

bool is_own_origin(const config::ApiSettings& settings, std::string_view origin) {
    const std::string port = std::to_string(settings.port);
    for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost"),
                                  std::string_view("[::1]"), std::string_view(settings.host)}) {
        if (util::ascii_iequals(origin, "http://" + bracketed(host) + ":" + port)) return true;
    }
    return false;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The host of an authority ("user@host:port" -> "host").
std::string_view authority_host(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return host_header_name(authority);
}

}  // namespace

std::string_view host_header_name(std::string_view host_header) {
    // "[::1]:80" gives "::1", "host:80" gives "host" and a name without a colon is returned whole;
    // an unclosed bracket leaves the text unchanged.
    if (host_header.starts_with("[")) {
        auto close = host_header.find(']');
        if (close == std::string_view::npos) return host_header;
        return host_header.substr(1, close - 1);
    }
    auto colon = host_header.find(':');
    return host_header.substr(0, colon);
}

bool is_loopback_host(std::string_view host) {
    host = unbracketed(host);
    if (util::ascii_iequals(host, "localhost")) return true;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    // IPv4-mapped loopback addresses count, as in is_loopback_endpoint.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

std::optional<Response> refuse_foreign_request(const config::ApiSettings& settings, const Request& request) {
    // With a key configured, or outside the API paths, every request passes this guard.
    if (!settings.api_key.empty() || !is_api_path(request.path)) return std::nullopt;
    // A request without Origin passes this check; a present one is trimmed and must be one of the
    // own origins.
    if (auto origin = request.headers.first("origin"); origin && !is_own_origin(settings, trim_ows(*origin)))
        return reply(403, ErrorReply{"forbidden_origin", std::nullopt, std::nullopt});
    auto is_own_host = [&settings](std::string_view name) {
        return is_loopback_host(name) || util::ascii_iequals(name, unbracketed(settings.host));
    };
    // An absolute-form target names the host itself; its Host field must agree too.
    const bool foreign_target = request.target_authority && !is_own_host(authority_host(*request.target_authority));
    const auto host = request.headers.first("host");
    // A missing Host field passes unless the target itself names a foreign host; the configured
    // host is compared unbracketed, so a setting of "[::1]" accepts "::1".
    if (foreign_target || (host && !is_own_host(host_header_name(trim_ows(*host)))))
        return reply(403, ErrorReply{"forbidden_host", std::nullopt, std::nullopt});
    return std::nullopt;
}

}  // namespace quorvane::api
