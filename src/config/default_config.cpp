/*
 * Builds the built-in config.ini template once and writes it to a path when no config file exists
 * there. build_template assembles the text, and default_config_text caches it in a function-local
 * static. write_default_config creates the missing parent directories, writes the cached text into
 * a private temporary file next to the target, flushes it to disk and renames it over the target.
 * On any failure it removes the temporary file and returns the system error text.
 */
#include "config/default_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "config/value_parsing.h"

namespace quorvane::config {
namespace {

// Each key is preceded by its own ';' comment line. The fallback email is taken from
// default_fallback_email(), so the template and the loader's fallback share one value.
std::string build_template() {
    std::string t;
    t += "[tipply]\n";
    t += "; WebSocket endpoint (usually leave default)\n";
    t += "websocket_url =\n";
    t += "; Reconnect backoff in seconds\n";
    t += "reconnect_min_seconds = 1\n";
    t += "reconnect_max_seconds = 30\n";
    t += "; Enable Tipply mail lookup (on/off)\n";
    t += "use_tipply_mail = off\n";
    t += "; Prevent duplicate alerts (on/off)\n";
    t += "duplicate_lock = on\n";
    t += "; Secrets are NOT stored here. Set them via Credential Manager:\n";
    t += ";   --set-receiver-id <UUID>\n";
    t += ";   --set-cf-clearance <VALUE>   (optional)\n";
    t += ";   --set-auth-token <VALUE>     (optional)\n";
    t += "\n";
    t += "[streamelements]\n";
    t += "; Fallback donor email\n";
    t += "fallback_email = " + default_fallback_email() + "\n";
    t += "; Request timeout seconds\n";
    t += "timeout_seconds = 10\n";
    t += "; Retry count\n";
    t += "retries = 3\n";
    t += "; Secrets are NOT stored here. Set them via Credential Manager:\n";
    t += ";   --set-se-channelid <CHANNEL_ID>\n";
    t += ";   --set-se-jwt <JWT_TOKEN>\n";
    t += "\n";
    t += "[application]\n";
    t += "; Multi-user mode (on/off)\n";
    t += "multi_user = off\n";
    t += "; Tray mode (on/off)\n";
    t += "tray_mode = on\n";
    t += "; Desktop notifications (on/off)\n";
    t += "notifications = on\n";
    t += "; Forward test alerts (on/off)\n";
    t += "forward_test_alerts = off\n";
    t += "; Log level: DEBUG/INFO/WARN/ERROR\n";
    t += "log_level = INFO\n";
    t += "; Deduplication retention days\n";
    t += "deduplication_days = 30\n";
    t += "; Enable local HTTP API (on/off)\n";
    t += "api = on\n";
    t += "\n";
    t += "[api]\n";
    t += "; Bind address (use 0.0.0.0 to expose externally)\n";
    t += "host = 127.0.0.1\n";
    t += "; API port\n";
    t += "port = 26210\n";
    // The leading space still makes this a comment line, because the reader skips spaces and tabs
    // before a ';'.
    t += " ; API key is NOT stored here. Set via:\n";
    t += ";   --set-api-key <KEY>\n";
    t += "; Enable web UI (on/off)\n";
    t += "web_ui = on\n";
    return t;
}

// Turns an errno value into the system's message text for it.
std::string errno_text(int err) { return std::system_category().message(err); }

// Writes all of `data` to `fd`; false (errno set) on failure.
bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A short write only advances `done`, so the loop keeps writing the remainder until every
        // byte is out.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // A write interrupted by a signal is retried instead of being reported.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

const std::string& default_config_text() {
    // A function-local static is initialised once, on the first call, so the returned reference
    // stays valid for the life of the program.
    static const std::string text = build_template();
    return text;
}

std::optional<std::string> write_default_config(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent, so no directories are created and the temporary file
    // goes into ".".
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return ec.message();
    }

    // A private temporary file beside the target, renamed over it once complete,
    // so that a reader never sees half a file and a new file is never readable
    // by others.
    std::random_device rd;
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
    const std::filesystem::path temp =
        dir / fmt::format(".{}.tmp-{}-{:08x}", path.filename().string(), ::getpid(), rd());
    // O_EXCL makes the open fail if the name already exists, so an existing file is never reused.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno_text(errno);

    // The steps short-circuit, so each runs only if the previous one succeeded. fchmod pins the
    // mode to exactly 0600 whatever the umask is, and fsync puts the data on disk before the
    // rename makes it visible.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, default_config_text()) && ::fsync(fd) == 0;
    // errno is captured here, before close can overwrite it.
    int err = ok ? 0 : errno;
    // A close failure is recorded only when nothing failed earlier, so the first error is the one
    // reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The rename stays within one directory, so the target is replaced in one step.
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    // On any failure the temporary file is unlinked and the unlink result is ignored. The saved
    // errno is returned as text.
    if (!ok) {
        ::unlink(temp.c_str());
        return errno_text(err);
    }
    return std::nullopt;
}

}  // namespace quorvane::config
