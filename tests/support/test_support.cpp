/*
 * Gives tests a temporary directory that is removed with all its contents when it ends, whole-file
 * reads and writes, a copy of the built programs, and child processes. A Child forks the program
 * with stdin from /dev/null or from a file holding the given data, and with stdout and stderr
 * going to files in its own TempDir, so out() and err() reread those files at any moment. wait()
 * polls waitpid every 10 ms up to a limit, and run_process kills a child that outlives its timeout
 * and marks the result timed_out. wait_until polls any condition every 20 ms until it holds or the
 * limit passes.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qvtest {
namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set and non-empty; mkdtemp replaces the six X's in place,
    // which is why it gets tmpl.data().
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
    // Binary mode returns the bytes unchanged, with no newline translation.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

fs::path source_dir() { return QV_SOURCE_DIR; }
fs::path bin_dir() { return QV_BIN_DIR; }
fs::path peers_dir() { return QV_PEERS_DIR; }

fs::path install_programs(const fs::path& dir) {
    for (const char* name : {"Quorvane-core", "launcher", "Quorvane-core-testhooks"}) {
        fs::path src = bin_dir() / name;
        // A program that was not built is skipped instead of failing the copy.
        if (fs::exists(src))
            fs::copy_file(src, dir / name, fs::copy_options::overwrite_existing);
    }
    return dir;
}

namespace {

std::vector<std::string> build_env(const ProcessOptions& opts) {
    std::map<std::string, std::string> env;
    // With clean_env only these variables come from the test's environment; otherwise every
    // environ entry is copied.
    if (opts.clean_env) {
        for (const char* keep : {"PATH", "HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) env[keep] = v;
    } else {
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    // Unsetting runs before the explicit settings, so a key that is both unset and set ends up
    // set.
    for (const auto& k : opts.unset_env) env.erase(k);
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> out;
    // The map yields one entry per name, sorted by name.
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Forks and execs; stdout and stderr go to the given descriptors.
int spawn(const fs::path& program, const ProcessOptions& opts, int in_fd, int out_fd, int err_fd) {
    std::vector<std::string> argv_s;
    // With private_keyring, argv[0] is unshare and the program becomes its argument.
    if (opts.private_keyring) argv_s = {"/usr/bin/unshare", "-U", "-r"};
    argv_s.push_back(program.string());
    argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv;
    // These pointers point into argv_s and env_s, which must stay alive until execve; they are
    // built before fork, so the child does not allocate.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = build_env(opts);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child leads its own process group, so ~Child can kill its descendants with
        // kill(-pid).
        setpgid(0, 0);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Exit codes 126 for a failed chdir and 127 for a failed exec are distinct from a normal
        // run's codes.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

void fill_status(ProcessResult& r, int status) {
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A death by signal records -1 as the exit code together with the signal number.
        r.exit_code = -1;
        r.term_signal = WTERMSIG(status);
    }
}

int stdin_fd(const ProcessOptions& opts, const TempDir& dir) {
    // The descriptors are opened O_CLOEXEC; dup2 onto 0, 1 and 2 clears that flag, so only the
    // standard streams survive exec.
    if (!opts.stdin_data) return open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto p = dir / "stdin";
    write_file(p, *opts.stdin_data);
    return open(p.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

ProcessResult run_process(const fs::path& program, const ProcessOptions& opts) {
    Child child(program, opts);
    auto r = child.wait(opts.timeout);
    if (r) return *r;
    child.signal(SIGKILL);
    r = child.wait(std::chrono::seconds(10));
    // Even if the wait after SIGKILL fails, a default result still comes back, marked timed_out.
    ProcessResult out = r.value_or(ProcessResult{});
    out.timed_out = true;
    return out;
}

Child::Child(const fs::path& program, const ProcessOptions& opts) {
    int in = stdin_fd(opts, files_);
    int out = open((files_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((files_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn(program, opts, in, out, err);
    // The parent closes its copies once the child holds its own.
    close(in);
    close(out);
    close(err);
}

Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        // The group is killed first, then the child itself, and it is reaped so no zombie remains.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

void Child::signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (!reaped_) kill(pid_, sig);
}

std::optional<ProcessResult> Child::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs; a zero limit still polls once before giving up.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    ProcessResult res;
    fill_status(res, status);
    // The files are read after the exit, so they hold all of the output.
    res.out = out();
    res.err = err();
    return res;
}

std::string Child::out() const { return read_file(files_ / "out"); }
std::string Child::err() const { return read_file(files_ / "err"); }

bool Child::wait_for_out(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, limit);
}

bool Child::wait_for_err(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, limit);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool private_keyring_available() {
    // The probe runs once per process; later calls reuse the stored answer.
    static const bool available = [] {
        ProcessOptions opts;
        opts.args = {"-U", "-r", "/bin/true"};
        opts.timeout = std::chrono::seconds(10);
        return run_process("/usr/bin/unshare", opts).exit_code == 0;
    }();
    return available;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; the number is read back with getsockname and the socket is
    // closed, so the port is returned unbound.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace qvtest
