// The launcher: starts Quorvane-core from the launcher's own directory with the
// launcher's arguments, waits for it and ends with its exit status.
//
// It shares nothing with the core but what a child process carries: the argument
// vector (passed byte for byte, without the launcher's own name), the inherited
// environment, working directory, standard streams and process group, and the
// exit status. It interprets no argument, keeps no state and starts no threads.
// Ctrl+C reaches the whole foreground group, so the core carries out its own
// orderly stop while the launcher ends by the default action. A SIGTERM sent to
// the launcher alone (`kill`, a logout, a service manager) is passed on to the
// core, which stops as for Ctrl+C, and the launcher waits for it and ends with
// its status.
//
// Exit status: the core's exit code; 0 when a signal ended the core (kept so on
// purpose); 1 when the core's file is missing or not a regular file, when it
// cannot be started, or when waiting for it fails.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

// The running core, for the SIGTERM handler; 0 before it is started.
volatile sig_atomic_t g_core_pid = 0;

void pass_term_on(int) {
    const int saved = errno;
    if (g_core_pid > 0) ::kill(static_cast<pid_t>(g_core_pid), SIGTERM);
    errno = saved;
}

constexpr const char* kCoreFileName = "Quorvane-core";
constexpr int kLauncherFailure = 1;

// The directory of the running executable's real file (symbolic links to the
// launcher resolved by the system); "." when it cannot be found.
std::filesystem::path own_directory() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return ".";
    std::filesystem::path dir = exe.parent_path();
    if (dir.empty()) return ".";
    return dir;
}

void print_error_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path core = own_directory() / kCoreFileName;
    const std::string core_path = core.string();

    // Only existence and kind are checked here; permission and format are left
    // to the start itself, which reports them with the system's error.
    struct stat st {};
    if (::stat(core_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        print_error_line(std::string("Brak pliku aplikacji: ") + kCoreFileName);
        return kLauncherFailure;
    }

    std::vector<char*> child_argv;
    child_argv.reserve(static_cast<std::size_t>(argc) + 1);
    child_argv.push_back(const_cast<char*>(core_path.c_str()));
    for (int i = 1; i < argc; ++i) child_argv.push_back(argv[i]);
    child_argv.push_back(nullptr);

    // posix_spawn (not posix_spawnp): the core is started by its path, never
    // searched in PATH; the child inherits everything without changes.
    // SIGTERM is held while the core starts, so it is passed on once the core
    // has a pid; the core starts with the signal mask the launcher was given.
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &previous);
    struct sigaction on_term {};
    on_term.sa_handler = &pass_term_on;
    sigemptyset(&on_term.sa_mask);
    ::sigaction(SIGTERM, &on_term, nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The core gets SIGTERM's default disposition anyway: a caught signal's
    // handler does not survive the exec.
    posix_spawnattr_setsigmask(&attributes, &previous);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int err = ::posix_spawn(&pid, core_path.c_str(), nullptr, &attributes, child_argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (err == 0) g_core_pid = pid;
    // A SIGTERM that came meanwhile is handled here, with the pid known.
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0) {
        print_error_line("Nie można uruchomić pliku " + core_path + ": " + std::strerror(err) + " (os error " +
                         std::to_string(err) + ")");
        return kLauncherFailure;
    }

    // Waited for without reaping first: while the core is a zombie its pid
    // cannot be reused, so the handler forgets it before it is reaped and
    // never signals a process that is not the core.
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        return kLauncherFailure;
    }
    g_core_pid = 0;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return kLauncherFailure;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Ended by a signal: the launcher reports success, as the product always has.
    return 0;
}
