#pragma once
// The router of the local HTTP interface and its cross-origin layer.
//
// A route is a method, a path and a handler. Paths match exactly and
// case-sensitively; a segment written "{name}" matches one non-empty path
// segment, which the handler receives percent-decoded in Request::path_param
// (at most one such segment per path). There is no trailing-slash redirection.
//
// Handler shape: a free function (or a lambda stored in a named variable,
// never one written inside a co_await expression)
//     boost::asio::awaitable<Response> handler(std::shared_ptr<ApiState> state, Request request);
// The router runs it on the connection's own task. A handler that throws is
// answered with 500 and an empty body.
//
// The server builds two routers: the API router, whose paths are relative to
// "/api" (add_message_routes, add_settings_routes), mounted in the outer router,
// which holds the pages (add_page_routes). A Router is filled once before
// serving and only read afterwards, so any number of requests may use it at once.
//
// serve_request is the whole request path without sockets (tests call it too):
//   two or more Host fields, or a target that is not origin-form ("/...";
//   OPTIONS may also have "*")  400, empty
//   OPTIONS (any path)          200, empty, CORS preflight headers; no route runs
//   under /api without a key    the guard of local_guard.h (403)
//   unknown path                404, empty
//   path without that method    405, empty, Allow: the path's methods in the
//                               order they were added, HEAD right after GET
//   "{id}" not valid UTF-8      400 "Invalid URL: Invalid UTF-8 in `id`"
//   HEAD on a path with GET     the GET handler's reply (the server drops the body)
// Every reply but the preflight's then gets "access-control-allow-origin: *",
// "access-control-expose-headers: *" and one more Vary header
// "origin, access-control-request-method, access-control-request-headers".

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http_types.h"
#include "api/state.h"

namespace quorvane::api {

using Handler = std::function<boost::asio::awaitable<Response>(std::shared_ptr<ApiState>, Request)>;

class Router {
public:
    // Adds a route. `method` in upper case ("GET", "POST", "PUT", "DELETE").
    void add(std::string method, std::string path, Handler handler);

    // Adds every route of `inner` with `prefix` (e.g. "/api") in front of its path.
    void mount(std::string_view prefix, const Router& inner);

    // Routes one request (no CORS layer).
    boost::asio::awaitable<Response> dispatch(std::shared_ptr<ApiState> state, Request request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" marks the parameter
        Handler handler;
    };
    std::vector<Route> routes_;
};

// The cross-origin layer around Router::dispatch (see the table above).
boost::asio::awaitable<Response> serve_request(const Router& router, std::shared_ptr<ApiState> state,
                                               Request request);

}  // namespace quorvane::api
