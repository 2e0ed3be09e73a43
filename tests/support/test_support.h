#pragma once
// Shared helpers of the test suite: temporary directories, running programs with a
// time limit, free loopback ports and waiting for conditions. Every wait is bounded.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// Copies the built programs (Quorvane-core, launcher and, when built,
// Quorvane-core-testhooks) into dir, so they find config.ini, logs/ and
// macros.json there. Returns dir.
std::filesystem::path install_programs(const std::filesystem::path& dir);

struct ProcessResult {
    int exit_code = -1;    // exit status, or -1 when ended by a signal
    int term_signal = 0;   // the signal that ended it, 0 when it exited
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::string> args;            // without argv[0]
    std::map<std::string, std::string> env;   // added to (or replacing) the inherited environment
    std::vector<std::string> unset_env;       // removed from the inherited environment
    bool clean_env = false;                   // start from an environment holding only PATH, HOME, TMPDIR
    std::optional<std::string> stdin_data;    // written then closed; none = /dev/null
    std::filesystem::path cwd;                // empty = inherit
    std::chrono::milliseconds timeout{30000};
    // Run under `unshare -U -r`: a fresh user namespace with its own, empty user
    // keyring, so the program never sees or changes the real user's credentials.
    bool private_keyring = false;
};

// Whether `unshare -U -r` works on this machine (private_keyring needs it).
bool private_keyring_available();

// Runs a program to its end (killed with SIGKILL after the timeout).
ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& opts);

// A program running in the background; output is collected into files.
class Child {
public:
    Child(const std::filesystem::path& program, const ProcessOptions& opts);
    ~Child();  // kills (SIGKILL) and reaps when still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    void signal(int sig);
    // Waits up to `limit` for the end; none when still running.
    std::optional<ProcessResult> wait(std::chrono::milliseconds limit);
    std::string out() const;  // collected so far
    std::string err() const;
    // Waits until stdout (or stderr) contains `text`.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds limit) const;
    bool wait_for_err(const std::string& text, std::chrono::milliseconds limit) const;

private:
    int pid_ = -1;
    bool reaped_ = false;
    TempDir files_;
};

// Polls `cond` every 20 ms until it holds or `limit` runs out.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

std::filesystem::path source_dir();  // the project checkout
std::filesystem::path bin_dir();     // where the built programs are
std::filesystem::path peers_dir();   // tests/peers (node_modules inside)

}  // namespace qvtest
