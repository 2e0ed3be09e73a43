#pragma once
// The command line of Quorvane-core: its options, help and version texts, and
// the usage errors.
//
// parse_args() is pure: it reads an argument vector and says what to do, without
// printing or ending anything, so every case can be checked in a test.
// read_args() is the thin door the process entry uses: it prints the outcome of
// parse_args() and ends the process on --help, --version (status 0) and on a
// usage error (status 2); it returns only when the run goes on.
//
// Both are meant for the first thread before the runtime, logging or anything
// else exists; read_args() ends the process with _exit after flushing its text,
// so it is also safe when other threads already run.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/args.h"

namespace quorvane::core {

// The command's fixed names.
inline constexpr std::string_view kCommandName = "Quorvane-core";
inline constexpr std::string_view kCommandVersion = "1.0.0";
inline constexpr std::string_view kCommandAbout = "Relay Tipply -> StreamElements";

// What the process does instead of running: print `text` to `stream` and end
// with `status`.
struct CliExit {
    enum class Stream { out, err };
    int status = 0;  // 0 for --help and --version, 2 for a usage error
    Stream stream = Stream::out;
    std::string text;  // complete, ends with a line feed
};

using CliOutcome = std::variant<config::Args, CliExit>;

// Parses a whole argument vector. argv[0] names the program: its last path
// component is the name shown in usage lines ("Quorvane-core" when argv is empty
// or argv[0] has no name). Arguments are taken from left to right; the first of
// -h/--help, -V/--version or a usage error decides the outcome, and nothing
// behind it is looked at.
CliOutcome parse_args(const std::vector<std::string>& argv);

// The full help text for a program shown as `program_name`.
std::string help_text(std::string_view program_name);

// "Quorvane-core 1.0.0" and a line feed.
std::string version_text();

// The process door: parse_args() over argc/argv; on a CliExit writes the text
// to its stream and ends the process with its status.
config::Args read_args(int argc, char** argv);

}  // namespace quorvane::core
