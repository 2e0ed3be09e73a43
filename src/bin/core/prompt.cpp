#include "bin/core/prompt.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <termios.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/secret_store.h"
#include "util/text.h"

namespace quorvane::core {
namespace {

// While echo is off, a terminating signal (Ctrl+C, Ctrl+\, hang-up, kill) must not
// leave the user's terminal without echo. The handler puts the saved settings
// back, restores the earlier action and re-raises the signal, which that action
// then handles once this handler returns.
constexpr int kGuardedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr std::size_t kGuardedCount = sizeof(kGuardedSignals) / sizeof(kGuardedSignals[0]);

volatile std::sig_atomic_t g_echo_fd = -1;
struct termios g_saved_termios;
struct sigaction g_previous_actions[kGuardedCount];

extern "C" void restore_echo_and_reraise(int sig) {
    if (g_echo_fd >= 0) tcsetattr(g_echo_fd, TCSANOW, &g_saved_termios);
    for (std::size_t i = 0; i < kGuardedCount; ++i) {
        if (kGuardedSignals[i] == sig) sigaction(sig, &g_previous_actions[i], nullptr);
    }
    raise(sig);
}

// Turns terminal echo off for one read and back on when destroyed. Does nothing
// when the stream is not a terminal.
class EchoOff {
public:
    explicit EchoOff(std::FILE* in) {
        const int fd = in ? fileno(in) : -1;
        if (fd < 0 || !isatty(fd)) return;
        struct termios current;
        if (tcgetattr(fd, &current) != 0) return;
        g_saved_termios = current;
        g_echo_fd = fd;
        struct sigaction action {};
        action.sa_handler = restore_echo_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kGuardedCount; ++i)
            sigaction(kGuardedSignals[i], &action, &g_previous_actions[i]);
        struct termios quiet = current;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
            restore();
            return;
        }
        fd_ = fd;
    }
    ~EchoOff() {
        if (fd_ >= 0) restore();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return fd_ >= 0; }

private:
    void restore() {
        tcsetattr(g_echo_fd, TCSANOW, &g_saved_termios);
        for (std::size_t i = 0; i < kGuardedCount; ++i)
            sigaction(kGuardedSignals[i], &g_previous_actions[i], nullptr);
        g_echo_fd = -1;
    }
    int fd_ = -1;
};

// Reads one line with its line end. At the end of input, and when the read
// fails (standard input closed: the descriptor is gone or no longer readable),
// the line is empty: no more answers can come either way.
std::string read_line(std::FILE* in) {
    std::string line;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = getline(&buffer, &capacity, in);
    if (n >= 0) line.assign(buffer, static_cast<std::size_t>(n));
    std::free(buffer);
    return line;
}

}  // namespace

void prompt_credential(std::string_view key, std::string_view label, platform::SecretStore& store,
                       const ConsoleIo& io) {
    fmt::print(io.out, "Wprowadź {} (naciśnij Enter, aby pominąć): ", label);
    std::fflush(io.out);

    std::string line;
    {
        EchoOff echo_off(io.in);
        line = read_line(io.in);
        if (echo_off.active()) {
            // The Enter that ended the line was not echoed.
            std::fputs("\n", io.out);
            std::fflush(io.out);
        }
    }
    if (!util::is_valid_utf8(line)) return;

    const std::string_view value = util::trim_white_space(line);
    if (value.empty()) {
        fmt::print(io.out, "  -> Pominięto {}\n\n", key);
        std::fflush(io.out);
        return;
    }
    if (store.set(key, value)) {
        fmt::print(io.out, "  -> Zapisano pomyślnie {}\n\n", key);
        std::fflush(io.out);
    } else {
        std::fflush(io.out);
        fmt::print(io.err, "  -> Błąd zapisu {}\n", key);
        std::fflush(io.err);
    }
}

}  // namespace quorvane::core
