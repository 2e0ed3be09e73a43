// The launcher as users run it: a copy of the built program in a fresh directory,
// beside either a fake Quorvane-core (a shell script that records what it got) or
// the real programs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records its argument vector (NUL-separated) and working directory, echoes a
// line of standard input to both output streams, then ends as QV_FAKE_END says:
// an exit code, or "TERM"/"KILL" to die by that signal.
constexpr const char* kFakeCore = R"(#!/bin/sh
printf '%s\0' "$0" "$@" > "$QV_FAKE_ARGS"
pwd > "$QV_FAKE_CWD"
read line || line=none
echo "out:$line"
echo "err:$line" >&2
case "$QV_FAKE_END" in
  TERM|KILL) kill -"$QV_FAKE_END" $$ ;;
esac
exit "${QV_FAKE_END:-0}"
)";

// Each test gets two fresh directories: `app_` holds a copy of the launcher, so the launcher looks
// for the core beside that copy, and `records_` receives what the fake core saw.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(qvtest::bin_dir() / "launcher", app_ / "launcher");
        // The canonical form is what the core receives as its `$0`, so expected paths still match
        // when the temp directory's path goes through a symlink.
        app_dir_ = fs::canonical(app_.path());
    }

    fs::path write_fake_core(const fs::path& where) {
        qvtest::write_file(where, kFakeCore);
        // The script needs execute permission to start. The path is returned so that a caller can
        // make it the target of a symlink.
        fs::permissions(where, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return where;
    }

    // The environment tells the fake core where to write its records and how to end. The "hello\n"
    // on standard input feeds the script's `read`.
    qvtest::ProcessResult run(const fs::path& program, std::vector<std::string> args, std::string end = "0",
                              fs::path cwd = {}) {
        qvtest::ProcessOptions opts;
        opts.args = std::move(args);
        opts.env["QV_FAKE_ARGS"] = (records_ / "args").string();
        opts.env["QV_FAKE_CWD"] = (records_ / "cwd").string();
        opts.env["QV_FAKE_END"] = std::move(end);
        opts.stdin_data = "hello\n";
        opts.cwd = std::move(cwd);
        return qvtest::run_process(program, opts);
    }

    // `printf '%s\0'` ends every argument with a NUL, so each piece up to a NUL is one argument.
    // An empty argument gives an empty entry, and an empty file gives an empty vector.
    std::vector<std::string> recorded_args() {
        std::vector<std::string> out;
        std::string raw = qvtest::read_file(records_ / "args");
        std::size_t start = 0;
        for (std::size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
            out.push_back(raw.substr(start, nul - start));
        return out;
    }

    qvtest::TempDir app_;      // holds the launcher (and the core)
    qvtest::TempDir records_;  // what the fake core saw
    fs::path app_dir_;
};

TEST_F(Launcher, PassesEveryArgumentUnchangedAfterTheCorePath) {
    write_fake_core(app_ / "Quorvane-core");
    // Covers an empty argument, spaces, quotes and shell characters, bytes that are not UTF-8, and
    // options that the launcher must not read as its own. All must reach the core after its path,
    // unchanged.
    const std::vector<std::string> args = {"", "a b", "'\"$HOME *", "\xff\xfe", "--help", "-c", "x.ini"};
    auto r = run(app_ / "launcher", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> expected{(app_dir_ / "Quorvane-core").string()};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(recorded_args(), expected);
}

TEST_F(Launcher, EndsWithTheCoresStatusAndZeroAfterASignal) {
    write_fake_core(app_ / "Quorvane-core");
    struct Case {
        std::string end;
        int status;
    };
    // Exit codes pass through as they are. When the core dies by TERM or KILL, the launcher exits
    // 0 rather than dying by a signal itself, so `term_signal` stays 0.
    const std::vector<Case> cases = {{"0", 0}, {"2", 2}, {"7", 7}, {"255", 255}, {"TERM", 0}, {"KILL", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        auto r = run(app_ / "launcher", {}, c.end);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
    }
}

TEST_F(Launcher, CoreInheritsStreamsEnvironmentAndWorkingDirectory) {
    write_fake_core(app_ / "Quorvane-core");
    qvtest::TempDir elsewhere;
    auto r = run(app_ / "launcher", {"x"}, "0", elsewhere.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The core's own lines are all there is on the console.
    EXPECT_EQ(r.out, "out:hello\n");
    EXPECT_EQ(r.err, "err:hello\n");
    // `pwd` adds a newline; the recorded directory is the one the launcher was started in.
    EXPECT_EQ(qvtest::read_file(records_ / "cwd"), fs::canonical(elsewhere.path()).string() + "\n");
}

// The launcher is reached through a link in another directory. The core is still found beside the
// launcher's real file, and its `$0` is the real directory's path.
TEST_F(Launcher, StartedThroughASymlinkFindsTheCoreBesideItsRealFile) {
    write_fake_core(app_ / "Quorvane-core");
    qvtest::TempDir other;
    fs::create_symlink(app_ / "launcher", other / "start-quorvane");
    auto r = run(other / "start-quorvane", {"--no-tray"}, "3", other.path());
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{(app_dir_ / "Quorvane-core").string(), "--no-tray"}));
}

// The core itself is a symlink. It is run through the link's own path, so `$0` stays
// `Quorvane-core` rather than `core.sh`.
TEST_F(Launcher, FollowsASymlinkNamedLikeTheCore) {
    qvtest::TempDir real;
    fs::create_symlink(write_fake_core(real / "core.sh"), app_ / "Quorvane-core");
    auto r = run(app_ / "launcher", {"a"}, "5");
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{(app_dir_ / "Quorvane-core").string(), "a"}));
}

// Each case uses its own directory because `app_` would keep the previous case's core. None of the
// cases runs a core, so no argument record is written, and all share one message.
TEST_F(Launcher, MissingCoreOrNotARegularFile) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> prepare;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}},
        {"directory", [](const fs::path& core) { fs::create_directory(core); }},
        {"dangling symlink", [](const fs::path& core) { fs::create_symlink(core.parent_path() / "gone", core); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::TempDir dir;
        fs::copy_file(qvtest::bin_dir() / "launcher", dir / "launcher");
        c.prepare(dir / "Quorvane-core");
        auto r = run(dir / "launcher", {"--help"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Brak pliku aplikacji: Quorvane-core\n");
        EXPECT_FALSE(fs::exists(records_ / "args"));
    }
}

// The message gives the resolved core path and the system's error text with its number. The core
// is removed after each case so the next one writes a fresh file.
TEST_F(Launcher, CoreThatCannotBeStartedReportsTheSystemError) {
    struct Case {
        const char* label;
        std::string content;
        fs::perms perms;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no execute permission", kFakeCore, fs::perms::owner_read | fs::perms::owner_write,
         "Permission denied (os error 13)"},
        {"unknown format", std::string("\x01\x02 not a program\n"), fs::perms::owner_all, "Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto core = app_ / "Quorvane-core";
        qvtest::write_file(core, c.content);
        fs::permissions(core, c.perms);
        auto r = run(app_ / "launcher", {});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Nie można uruchomić pliku " + (app_dir_ / "Quorvane-core").string() + ": " + c.error + "\n");
        fs::remove(core);
    }
}

// With the real programs installed, the core's `--version` line and exit status reach the console
// through the launcher. A usage error ends with status 2 and creates no `logs` folder.
TEST(LauncherWithRealCore, PassesTheCoresOutputAndStatus) {
    qvtest::TempDir dir;
    qvtest::install_programs(dir.path());
    qvtest::ProcessOptions opts;
    opts.args = {"--version"};
    auto version = qvtest::run_process(dir / "launcher", opts);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "Quorvane-core 1.0.0\n");

    opts.args = {"run"};
    auto usage = qvtest::run_process(dir / "launcher", opts);
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err.rfind("error: unexpected argument 'run' found\n", 0), 0u) << usage.err;
    EXPECT_FALSE(fs::exists(dir / "logs"));
}

}  // namespace
