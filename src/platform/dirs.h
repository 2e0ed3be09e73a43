#pragma once
// Where the program lives on the user's machine: the directory of the running
// executable (config.ini, macros.json and logs/ lie beside it) and the program's
// per-user data directory (the database lives there).
//
// Plain functions without state; every call computes a fresh result and nothing
// is created on disk. Safe from any thread (the process environment and the
// password database are only read).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::platform {

// Reads one environment variable: its raw bytes, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
std::optional<std::string> process_env(const std::string& name);

// The home directory of the password-database entry of the current real user id;
// none when there is no entry.
std::optional<std::string> passwd_home();

// The directory holding the running executable (/proc/self/exe without its last
// component, symbolic links resolved by the system); "." when the link cannot be
// read or the path has no parent.
std::filesystem::path exe_dir();

// The rule of exe_dir() applied to a given executable path: its parent, or "."
// for an empty path, a bare name or the root alone.
std::filesystem::path dir_of_executable(const std::filesystem::path& exe);

// The program's per-user directories.
struct PerUserDirs {
    // "Quorvane" split at white space, each piece lower-cased, joined: "quorvane".
    std::string project_path;
    // $XDG_DATA_HOME/quorvane (when set, non-empty and absolute), else
    // $HOME/.local/share/quorvane.
    std::filesystem::path data_local_dir;
};

// Where per_user_dirs() reads its inputs; the defaults read the process.
struct UserDirSources {
    EnvLookup env = process_env;
    std::function<std::optional<std::string>()> passwd_home = ::quorvane::platform::passwd_home;
};

// The home directory is $HOME when set and non-empty, else the password database's
// non-empty home directory; none when neither yields one.
std::optional<PerUserDirs> per_user_dirs(const UserDirSources& sources = {});

// Returns data_local_dir and lets the rest go.
std::filesystem::path take_data_dir(PerUserDirs dirs);

}  // namespace quorvane::platform
