#pragma once
// The two HTML pages of the local HTTP interface, built into the program from
// the files of this folder (cmake/EmbedApiAssets.cmake generates the bodies).
// The views point at static arrays: valid for the whole run, any thread.

#include <cstddef>
#include <string_view>

namespace quorvane::api::assets {

// The control panel (control_panel.html), served unchanged.
std::string_view control_panel_html();

// The documentation page (docs.html) with its placeholders "__VERSION__" and
// "__PORT__" still in it.
std::string_view docs_html();

}  // namespace quorvane::api::assets
