/*
 * Matches request paths against registered routes and wraps dispatch with the malformed-request
 * check, the local guard and CORS headers. Routes are stored as split segment lists that add and
 * mount only append to. dispatch scans the list twice: once to pick the path's pattern, then again
 * to pick the method's route and build the Allow list.
 */
#include "api/router.h"

#include "api/local_guard.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/text.h"

namespace quorvane::api {
namespace {

constexpr const char* kTarget = "quorvane::api::server";
constexpr const char* kVaryValue = "origin, access-control-request-method, access-control-request-headers";

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    // Only one leading slash is dropped, so "//a" gives {"", "a"}.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

bool is_parameter(std::string_view segment) {
    // Even "{}" counts as a parameter, with an empty name.
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether `pattern` matches `segments`; the parameter segment (if any) must not be empty.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& segments) {
    if (pattern.size() != segments.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (is_parameter(pattern[i])) {
            if (segments[i].empty()) return false;
        } else if (pattern[i] != segments[i]) {
            return false;
        }
    }
    return true;
}

bool has_parameter(const std::vector<std::string>& pattern) {
    for (const auto& segment : pattern)
        if (is_parameter(segment)) return true;
    return false;
}

// A request no HTTP/1.1 server may serve: more than one Host field, or a
// target that is neither origin-form ("/path") nor, for OPTIONS, "*" (an
// absolute-form target arrives here as its path).
bool is_malformed(const Request& request) {
    std::size_t hosts = 0;
    for (const auto& [name, value] : request.headers.fields)
        if (util::ascii_iequals(name, "host")) ++hosts;
    if (hosts > 1) return true;
    if (request.path.starts_with("/")) return false;
    // A target not starting with '/' is accepted only as OPTIONS "*" with no absolute-form
    // authority; any other such target is malformed.
    return !(request.method == "OPTIONS" && request.path == "*" && !request.target_authority);
}

}  // namespace

void Router::add(std::string method, std::string path, Handler handler) {
    std::vector<std::string> segments;
    for (auto segment : split_path(path)) segments.emplace_back(segment);
    routes_.push_back(Route{std::move(method), std::move(segments), std::move(handler)});
}

void Router::mount(std::string_view prefix, const Router& inner) {
    std::vector<std::string> head;
    // split_path("/api") gives {"api"}, which is prepended to a copy of each inner route taken
    // now; routes added to `inner` later are not mounted.
    for (auto segment : split_path(prefix)) head.emplace_back(segment);
    for (const auto& route : inner.routes_) {
        Route mounted = route;
        mounted.segments.insert(mounted.segments.begin(), head.begin(), head.end());
        routes_.push_back(std::move(mounted));
    }
}

boost::asio::awaitable<Response> Router::dispatch(std::shared_ptr<ApiState> state, Request request) const {
    const auto segments = split_path(request.path);

    // The path's pattern: a pattern of fixed segments wins over one with a parameter.
    const std::vector<std::string>* pattern = nullptr;
    for (const auto& route : routes_) {
        if (!matches(route.segments, segments)) continue;
        // The first matching route sets the pattern, and a later fixed pattern replaces only a
        // parameter pattern. For example, with "/m/{id}" added before "/m/latest", the path
        // /m/latest picks "/m/latest".
        if (!pattern || (has_parameter(*pattern) && !has_parameter(route.segments))) pattern = &route.segments;
    }
    if (!pattern) co_return Response::empty(404);

    const Route* chosen = nullptr;
    const Route* get_route = nullptr;
    std::string allow;
    for (const auto& route : routes_) {
        // Whole segment lists are compared, so "{id}" and "{name}" at the same place count as
        // different paths.
        if (route.segments != *pattern) continue;
        if (route.method == request.method && !chosen) chosen = &route;
        if (route.method == "GET" && !get_route) get_route = &route;
        if (!allow.empty()) allow += ',';
        allow += route.method;
        // For example, GET then POST on one path gives "GET,HEAD,POST".
        if (route.method == "GET") allow += ",HEAD";
    }
    // HEAD falls back to the GET handler only when no route was added for HEAD itself.
    if (!chosen && request.method == "HEAD") chosen = get_route;
    if (!chosen) {
        Response response = Response::empty(405);
        response.headers.add("allow", allow);
        co_return response;
    }

    for (std::size_t i = 0; i < pattern->size(); ++i) {
        const std::string& segment = (*pattern)[i];
        if (!is_parameter(segment)) continue;
        // Only the first parameter segment is decoded into path_param. If decoding gives invalid
        // UTF-8, such as "%FF", the reply is 400 naming the segment without its braces.
        std::string decoded = util::percent_decode(segments[i]);
        if (!util::is_valid_utf8(decoded)) {
            std::string name = segment.substr(1, segment.size() - 2);
            co_return Response::text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`");
        }
        request.path_param = std::move(decoded);
        break;
    }

    // A handler failure is a bug: the client gets a 500, the log the reason.
    try {
        // Awaiting inside the try catches exceptions thrown anywhere in the handler's coroutine,
        // not only at its start.
        co_return co_await chosen->handler(std::move(state), std::move(request));
    } catch (const std::exception& e) {
        QV_ERROR(kTarget, "[API] Błąd obsługi żądania: {}", e.what());
    } catch (...) {
        QV_ERROR(kTarget, "[API] Błąd obsługi żądania");
    }
    co_return Response::empty(500);
}

boost::asio::awaitable<Response> serve_request(const Router& router, std::shared_ptr<ApiState> state,
                                               Request request) {
    // Computed before the OPTIONS check, so a malformed OPTIONS request gets 400 instead of the
    // preflight reply.
    const bool malformed = is_malformed(request);
    if (!malformed && request.method == "OPTIONS") {
        Response preflight = Response::empty(200);
        preflight.headers.add("access-control-allow-origin", "*");
        preflight.headers.add("access-control-allow-methods", "*");
        preflight.headers.add("access-control-allow-headers", "*");
        preflight.headers.add("vary", kVaryValue);
        co_return preflight;
    }

    Response response;
    if (malformed) {
        response = Response::empty(400);
    } else if (auto refused = refuse_foreign_request(state->settings, request)) {
        response = *std::move(refused);
    } else {
        response = co_await router.dispatch(state, std::move(request));
    }
    // set replaces any CORS header a handler put there, while add appends a Vary next to any the
    // handler set.
    response.headers.set("access-control-allow-origin", "*");
    response.headers.set("access-control-expose-headers", "*");
    response.headers.add("vary", kVaryValue);
    co_return response;
}

}  // namespace quorvane::api
