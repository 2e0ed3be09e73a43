/*
 * Tests the path logic of the platform directory helpers. `per_user_dirs` is fed injected sources
 * (an environment lookup and a password-database home) so that each case controls both.
 * `dir_of_executable` is checked on plain strings. `exe_dir` is checked in the running binary, and
 * in a copy of it that is started through a symbolic link with the expected directory passed
 * through an environment marker.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace quorvane::platform;
namespace fs = std::filesystem;

// The cases show these rules: an absolute `XDG_DATA_HOME` wins, and a trailing slash is dropped
// ("/srv/data/" gives "/srv/data/quorvane"). A relative or empty value is ignored. A non-empty
// HOME comes next, and the password-database home is used only when HOME is empty or unset. An
// empty or missing password home gives no directories at all.
TEST(PerUserDirs, HomeAndXdgDataHome) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        std::optional<std::string> passwd;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"HOME", {{"HOME", "/home/anna"}}, "/pw", "/home/anna/.local/share/quorvane"},
        {"absolute XDG_DATA_HOME", {{"HOME", "/home/anna"}, {"XDG_DATA_HOME", "/data/xdg"}}, "/pw", "/data/xdg/quorvane"},
        {"trailing slash", {{"HOME", "/home/anna"}, {"XDG_DATA_HOME", "/srv/data/"}}, std::nullopt, "/srv/data/quorvane"},
        {"relative XDG_DATA_HOME ignored", {{"HOME", "/home/anna"}, {"XDG_DATA_HOME", "xdg"}}, std::nullopt,
         "/home/anna/.local/share/quorvane"},
        {"empty XDG_DATA_HOME ignored", {{"HOME", "/home/anna"}, {"XDG_DATA_HOME", ""}}, std::nullopt,
         "/home/anna/.local/share/quorvane"},
        {"empty HOME: password database", {{"HOME", ""}}, "/home/pw", "/home/pw/.local/share/quorvane"},
        {"no HOME: password database", {}, "/home/pw", "/home/pw/.local/share/quorvane"},
        {"no home at all", {{"XDG_DATA_HOME", "/data/xdg"}}, std::nullopt, std::nullopt},
        {"empty password home", {{"HOME", ""}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UserDirSources sources;
        // Returns nullopt for names the case does not list, so "unset" stays distinct from "set to
        // an empty string".
        sources.env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        // A nullopt here stands for a user with no password-database home.
        sources.passwd_home = [&] { return c.passwd; };
        const auto dirs = per_user_dirs(sources);
        ASSERT_EQ(dirs.has_value(), c.expected.has_value());
        if (!dirs) continue;
        EXPECT_EQ(dirs->project_path, "quorvane");
        EXPECT_EQ(dirs->data_local_dir, *c.expected);
        // `take_data_dir` must give the same path as `data_local_dir`.
        EXPECT_EQ(take_data_dir(*dirs), *c.expected);
    }
}

// A path with no parent directory, including the empty string and "/", maps to "."; "/tool" keeps
// the root as its parent.
TEST(ExeDir, ParentOfTheExecutable) {
    EXPECT_EQ(dir_of_executable("/usr/bin/tool"), "/usr/bin");
    EXPECT_EQ(dir_of_executable("/tool"), "/");
    EXPECT_EQ(dir_of_executable("/"), ".");
    EXPECT_EQ(dir_of_executable(""), ".");
    EXPECT_EQ(dir_of_executable("tool"), ".");
}

// If this variable is set, the process is the copy started through the link, and it holds the
// directory that copy must report.
constexpr const char* kExpectMarker = "QV_EXPECT_EXE_DIR";

// Started through a symbolic link in a temporary directory, the copy of this
// test checks that exe_dir() names the real directory of the binary.
TEST(ExeDir, ResolvesTheRunningExecutable) {
    // Inside the copy, which is started as `dir/linked`, `exe_dir()` must still give the real
    // binary's directory.
    if (const char* expected = std::getenv(kExpectMarker)) {
        EXPECT_EQ(exe_dir(), fs::path(expected));
        return;
    }
    // `/proc/self/exe` names the binary the kernel is running, which is the reference for
    // `exe_dir()`.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(exe_dir(), self.parent_path());
    EXPECT_EQ(fs::canonical(exe_dir()), fs::canonical(qvtest::bin_dir().parent_path() / "tests"));

    qvtest::TempDir dir;
    fs::create_symlink(self, dir / "linked");
    qvtest::ProcessOptions opts;
    // The filter limits the copy to this one test.
    opts.args = {"--gtest_filter=ExeDir.ResolvesTheRunningExecutable"};
    opts.env[kExpectMarker] = self.parent_path().string();
    const auto run = qvtest::run_process(dir / "linked", opts);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // Exit code 0 alone would also follow if no test ran, so the PASSED line is checked too.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

}  // namespace
