#pragma once
// Sets up the process-wide logger of Quorvane-core: the threshold from the
// environment variable quorvane::log::kLevelVariable (info when unset or not one
// of trace/debug/info/warn/warning/error, ASCII case ignored), daily files
// logs/quorvane.log.YYYY-MM-DD beside the executable, one writer thread.
//
// Called once by the main routine after the command line was read and before the
// first start line. The caller keeps the returned writer for the whole run and
// releases it last (that writes the queued lines, bounded waits). A directory or
// file that cannot be created does not stop the run; a logger that is installed
// already is reported on stderr and the run goes on without log lines; a writer
// thread that cannot be started aborts the process.

#include "util/log.h"

namespace quorvane::core {

log::LogWriter init_logging();

}  // namespace quorvane::core
