#pragma once
// Protection of a key-less local HTTP interface against web pages in the user's
// browser: another site's page (cross-origin request) and a site whose name was
// made to resolve to this machine (DNS rebinding).
//
// While no API key is configured, a request under /api is refused
//   - with 403 {"error":"forbidden_origin"} when it carries an Origin header that
//     is not one of the server's own origins: http://127.0.0.1:P,
//     http://localhost:P, http://[::1]:P, http://HOST:P (P the configured port,
//     HOST the configured host; compared in any letter case);
//   - with 403 {"error":"forbidden_host"} when its Host header, or the host of
//     its absolute-form target, names neither a loopback name or address
//     (localhost, 127.0.0.0/8, ::1) nor the configured host. A request without
//     Host is not a browser's and passes.
// The router answers 400 before the guard to requests with two Host fields or
// a target of another form, so no request reaches a route around the guard.
// With a key configured the key check protects every route instead.
//
// Also decides whether a listening address may be used without a key.
// Pure functions; any thread.

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "api/http_types.h"
#include "config/settings.h"

namespace quorvane::api {

std::optional<Response> refuse_foreign_request(const config::ApiSettings& settings, const Request& request);

// Whether `host` (a name or an address literal, IPv6 with or without brackets)
// is a loopback name or address.
bool is_loopback_host(std::string_view host);

// The Host header's host part: "[::1]:80" -> "::1", "example.com:80" -> "example.com".
std::string_view host_header_name(std::string_view host_header);

}  // namespace quorvane::api
