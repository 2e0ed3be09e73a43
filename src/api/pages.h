#pragma once
// The two HTML pages of the local HTTP interface, served without a key check:
//   GET /      the control panel when `web_ui` is on, else the documentation page
//   GET /docs  the documentation page
// Both are built into the program (src/api/assets) and carry no data of their
// own: the panel reads and writes everything through the JSON routes under
// /api. Status 200, "text/html; charset=utf-8". Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "api/state.h"

namespace quorvane::api {

// The program version the documentation page names.
inline constexpr std::string_view kPagesVersion = "1.0.0";

// The documentation page with every "__VERSION__" replaced by the version and
// every "__PORT__" by `port` in decimal.
std::string docs_page(std::uint16_t port);

// The control panel, unchanged.
std::string_view control_panel_page();

Response get_index(const ApiState& state, const Request& request);
Response get_docs(const ApiState& state, const Request& request);

}  // namespace quorvane::api
