/*
 * Formats a system error number as its system message plus " (os error N)".
 */
#include "util/os_error.h"

#include <system_error>

namespace quorvane::util {

std::string os_error_text(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace quorvane::util
