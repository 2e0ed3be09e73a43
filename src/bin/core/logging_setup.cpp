/*
 * Reads the level variable, turns it into a threshold and starts the log writer on a logs
 * directory beside the executable, returning the writer to the caller.
 */
#include "bin/core/logging_setup.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/dirs.h"

namespace quorvane::core {

log::LogWriter init_logging() {
    std::optional<std::string> value;
    if (const char* raw = std::getenv(log::kLevelVariable)) value = raw;
    const log::Level threshold = log::threshold_from_env_value(value);
    return log::start_log_writer(platform::exe_dir() / "logs", threshold);
}

}  // namespace quorvane::core
