// The real Quorvane-core reading its command line: help, version and usage errors
// print only their own text, on the right stream, with the right status, and
// nothing is created beside the program (no logs/, no config.ini).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bin/core/cli.h"
#include "util/log.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct ProcessCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_first_line;  // empty: nothing on stderr
};

TEST(CoreCommandLine, HelpVersionAndUsageErrorsEndTheProcess) {
    const std::string help = quorvane::core::help_text("Quorvane-core");
    const std::vector<ProcessCase> cases = {
        {"help", {"--help"}, 0, help, ""},
        {"help before the wizard runs", {"--login", "-h"}, 0, help, ""},
        {"version", {"-V"}, 0, "Quorvane-core 1.0.0\n", ""},
        {"positional", {"run"}, 2, "", "error: unexpected argument 'run' found"},
        {"port out of range", {"--port", "70000"}, 2, "",
         "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535"},
        {"token without its value", {"--set-token", "auth_token"}, 2, "",
         "error: 2 values required by '--set-token <KLUCZ> <WARTOŚĆ>'; only 1 was provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::TempDir dir;
        qvtest::install_programs(dir.path());
        qvtest::TempDir cwd;
        qvtest::ProcessOptions opts;
        opts.args = c.args;
        opts.cwd = cwd.path();
        auto r = qvtest::run_process(dir / "Quorvane-core", opts);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.err_first_line.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err, c.err_first_line +
                                 "\n\nUsage: Quorvane-core [OPTIONS]\n\nFor more information, try '--help'.\n");
        }
        EXPECT_FALSE(fs::exists(dir / "logs"));
        EXPECT_FALSE(fs::exists(dir / "config.ini"));
        EXPECT_TRUE(fs::is_empty(cwd.path()));
    }
}

// Past the command line the core sets up logging before anything else: the day's
// file appears in logs/ beside the executable, wherever the program was started.
TEST(CoreLoggingSetUp, DaysFileBesideTheExecutable) {
    qvtest::TempDir dir;
    qvtest::install_programs(dir.path());
    qvtest::TempDir cwd;
    qvtest::ProcessOptions opts;
    // A configuration path in an empty directory: the run ends early (template written).
    opts.args = {"--config", (cwd / "config.ini").string()};
    opts.cwd = cwd.path();
    opts.env[quorvane::log::kLevelVariable] = "debug";
    auto before = quorvane::log::utc_date(std::chrono::system_clock::now());
    auto r = qvtest::run_process(dir / "Quorvane-core", opts);
    auto after = quorvane::log::utc_date(std::chrono::system_clock::now());
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(fs::exists(dir / "logs" / ("quorvane.log." + before)) ||
                fs::exists(dir / "logs" / ("quorvane.log." + after)));
    EXPECT_FALSE(fs::exists(cwd / "logs"));
}

}  // namespace
