#pragma once
// Folders for the user's own data (the database, the logs): donor names,
// messages and e-mail addresses must not be readable by other local users, so
// every folder made here gets mode 0700. A folder that exists keeps its mode.
//
// Any thread may call it; it touches only the file system.

#include <filesystem>
#include <system_error>

namespace quorvane::util {

// Creates `dir` and its missing parents, each with mode 0700. Returns the error
// of the first folder that could not be made, or none (also when `dir` exists).
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace quorvane::util
