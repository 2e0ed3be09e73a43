/*
 * Creates a folder and its missing ancestors from the top down, with mkdir mode 0700, and stops at
 * the first level that fails.
 */
#include "util/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace quorvane::util {

std::error_code create_private_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
    const auto parent = dir.parent_path();
    // parent != dir ends the recursion at a root such as "/", whose parent path is itself.
    if (!parent.empty() && parent != dir) {
        if (auto failed = create_private_directories(parent)) return failed;
    }
    // EEXIST is tolerated because the folder may appear between the check and mkdir. The check
    // below then confirms the path is a directory and not a file.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    if (!std::filesystem::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace quorvane::util
