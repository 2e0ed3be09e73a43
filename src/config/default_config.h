#pragma once
// The built-in config.ini template (51 lines, LF endings, no credentials) and its
// writing when the file is missing.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::config {

// The template text, byte for byte.
const std::string& default_config_text();

// Creates the parent directory with its missing ancestors (0777 less the umask),
// then writes the template to `path` in one piece: a temporary file of mode 0600
// in the same directory, renamed over `path`. On failure returns the system's
// error text (nothing is left behind); on success none.
std::optional<std::string> write_default_config(const std::filesystem::path& path);

}  // namespace quorvane::config
