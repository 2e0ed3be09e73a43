/*
 * Builds the two HTML pages from the embedded assets and registers them on the outer router. The
 * two route wrappers only adapt the plain page functions to the handler shape, passing the shared
 * state through. get_index chooses the page from the web_ui setting, and both paths return status
 * 200.
 */
#include "api/pages.h"

#include <boost/asio/awaitable.hpp>

#include "api/assets/embedded_assets.h"
#include "api/routes.h"

namespace quorvane::api {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes just past the inserted text, so a replacement is never rescanned for the
    // placeholder; for example, "__PORT__" becomes "8080" and the search continues after the "0".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

boost::asio::awaitable<Response> index_route(std::shared_ptr<ApiState> state, Request request) {
    co_return get_index(*state, request);
}

boost::asio::awaitable<Response> docs_route(std::shared_ptr<ApiState> state, Request request) {
    co_return get_docs(*state, request);
}

}  // namespace

std::string docs_page(std::uint16_t port) {
    std::string page(assets::docs_html());
    replace_all(page, "__VERSION__", kPagesVersion);
    replace_all(page, "__PORT__", std::to_string(port));
    return page;
}

std::string_view control_panel_page() { return assets::control_panel_html(); }

Response get_index(const ApiState& state, const Request&) {
    if (!state.settings.web_ui) return Response::html(200, docs_page(state.settings.port));
    return Response::html(200, std::string(control_panel_page()));
}

Response get_docs(const ApiState& state, const Request&) {
    return Response::html(200, docs_page(state.settings.port));
}

void add_page_routes(Router& root) {
    root.add("GET", "/", index_route);
    root.add("GET", "/docs", docs_route);
}

}  // namespace quorvane::api
