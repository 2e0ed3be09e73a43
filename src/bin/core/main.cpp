/*
 * Passes the command line to core_entry and returns its status as the exit code.
 */
#include "bin/core/core_main.h"

int main(int argc, char** argv) { return quorvane::core::core_entry(argc, argv); }
