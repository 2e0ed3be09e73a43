#pragma once
// The display text of a system error number, in the one form the program
// reports system errors to clients: the system's description, then
// " (os error N)" — "Is a directory (os error 21)". Pure; any thread.

#include <string>

namespace quorvane::util {

std::string os_error_text(int error);

}  // namespace quorvane::util
