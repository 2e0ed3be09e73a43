/*
 * Works out where the program's files live: the directory of the running executable, read from
 * /proc/self/exe, and the per-user data directory, built from the home directory and
 * XDG_DATA_HOME. per_user_dirs reads its inputs only through UserDirSources, so a caller can
 * inject its own environment and password lookups while the defaults read the process. Nothing is
 * cached and nothing is created on disk.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace quorvane::platform {
namespace {

constexpr const char* kProgramName = "Quorvane";

// The program's name split at white space, each piece lower-cased, joined.
std::string project_dir_name() {
    std::string out;
    for (const char* p = kProgramName; *p != '\0'; ++p) {
        const char c = *p;
        // ASCII white space is dropped and only 'A'..'Z' are lower-cased; any other byte is copied
        // as it is.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> passwd_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, so a fixed 16384-byte buffer is used then.
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry does not fit. The buffer doubles, 16384, 32768 and so on, until
        // it reaches 1 << 20 (1048576) bytes; an ERANGE at that size falls through to the check
        // below and gives none.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
        return std::string(entry.pw_dir);
    }
}

std::filesystem::path dir_of_executable(const std::filesystem::path& exe) {
    // std::filesystem gives "/" as the parent of "/", and "" for a bare name.
    if (exe.empty() || exe == exe.root_path() || !exe.has_parent_path()) return ".";
    const auto parent = exe.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::filesystem::path exe_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return dir_of_executable(exe);
}

std::optional<PerUserDirs> per_user_dirs(const UserDirSources& sources) {
    // An empty std::function counts as an unset variable, and an empty HOME counts as unset too.
    std::optional<std::string> home = sources.env ? sources.env("HOME") : std::nullopt;
    if (!home || home->empty()) {
        home = sources.passwd_home ? sources.passwd_home() : std::nullopt;
        if (!home || home->empty()) return std::nullopt;
    }

    std::filesystem::path data_base;
    const std::optional<std::string> xdg = sources.env ? sources.env("XDG_DATA_HOME") : std::nullopt;
    // A relative value is ignored: XDG_DATA_HOME set to "data" still gives $HOME/.local/share.
    if (xdg && !xdg->empty() && xdg->front() == '/') {
        data_base = *xdg;
    } else {
        data_base = std::filesystem::path(*home) / ".local/share";
    }

    PerUserDirs dirs;
    dirs.project_path = project_dir_name();
    dirs.data_local_dir = data_base / dirs.project_path;
    return dirs;
}

std::filesystem::path take_data_dir(PerUserDirs dirs) { return std::move(dirs.data_local_dir); }

}  // namespace quorvane::platform
