#pragma once
// The core's process entry: reads the command line, sets up logging, runs the
// console commands or the start-up sequence, waits for Ctrl+C and stops in order.
// Returns the process exit status.

namespace quorvane::core {

int core_entry(int argc, char** argv);

}  // namespace quorvane::core
