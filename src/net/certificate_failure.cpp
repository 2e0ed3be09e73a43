// The reaction to a failed certificate (status 7) or an unbuildable TLS
// configuration (status 8): both may come from any worker thread, so the first
// caller has the queued log lines written, writes its one line with a single
// write(2) and ends the process with _exit; no destructors or atexit handlers
// run on the way out.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "net/tls.h"
#include "util/log.h"

namespace quorvane::net {
namespace {

// Guards the two deliberate exits (7 and 8): the first caller writes its line and
// ends the process; any later caller waits for that end.
std::atomic<bool> g_exiting{false};

// How long the end waits for the queued log lines to reach the file.
constexpr std::chrono::milliseconds kLogWriteLimit{500};

[[noreturn]] void exit_with_line(const std::string& line, int status) {
    if (g_exiting.exchange(true)) {
        for (;;) pause();
    }
    // The log lines of the run so far go to the file first: no release runs.
    log::write_queued(kLogWriteLimit);
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    _exit(status);
}

}  // namespace

bool is_certificate_error(std::string_view text) {
    if (text.empty()) return false;
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const std::string kMarkers[] = {
        "pin_mismatch",     "invalid certificate", "invalid peer certificate", "certificate verify",
        "unknown issuer",   "self signed",         "self-signed",              std::string(kVerifierName),
        "bad certificate",  "certificate is not valid",
    };
    for (const auto& marker : kMarkers) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::string error_chain_text(std::string_view display_text, std::span<const std::string> causes) {
    std::string text(display_text);
    for (const auto& cause : causes) {
        text += ' ';
        text += cause;
    }
    return text;
}

bool exit_on_tls_interception(std::string_view display_text, std::span<const std::string> causes) {
    if (!is_certificate_error(error_chain_text(display_text, causes))) return false;
    exit_tls_interception();
}

void exit_tls_interception() {
    exit_with_line(std::string(kInterceptionLine) + "\n", kExitTlsInterception);
}

void exit_tls_setup_failed(std::string_view host, std::string_view error) {
    exit_with_line(fmt::format("Nie udało się przygotować weryfikatora TLS dla {}: {}\n", host, error),
                   kExitTlsSetupFailed);
}

}  // namespace quorvane::net
