/*
 * Tests the built-in configuration template and write_default_config. The writer puts the template
 * at a path, creating missing parent directories, and returns an empty optional on success or an
 * error text on failure. The tests compare the bytes with a golden fixture, check the 0600
 * permission bits, and check that no extra file is left after success or failure.
 */
#include "config/default_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace {

using quorvane::config::default_config_text;
using quorvane::config::write_default_config;
namespace fs = std::filesystem;

// Masks with 07777, so setuid, setgid and sticky bits are kept and the 0600 check also rules them
// out. A failed stat is recorded as a test failure, and the zeroed struct then gives 0.
int mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return static_cast<int>(st.st_mode & 07777);
}

TEST(DefaultConfig, TemplateMatchesGoldenBytes) {
    const std::string golden = qvtest::read_file(qvtest::source_dir() / "tests/fixtures/config_template.ini");
    EXPECT_EQ(default_config_text(), golden);
    EXPECT_EQ(default_config_text().size(), 1281u);
}

TEST(DefaultConfig, WritesPrivateFileAndCreatesDirectories) {
    qvtest::TempDir dir;
    const fs::path target = dir / "a/b/config.ini";
    EXPECT_EQ(write_default_config(target), std::nullopt);
    EXPECT_EQ(qvtest::read_file(target), default_config_text());
    EXPECT_EQ(mode_of(target), 0600);
    // Nothing but the file is left behind (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator{}), 1);
}

TEST(DefaultConfig, FailureLeavesNothing) {
    qvtest::TempDir dir;
    qvtest::write_file(dir / "plain", "x");
    // The parent "directory" is a file.
    auto failure = write_default_config(dir / "plain/sub/config.ini");
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->empty());
    // The target is a directory: the rename fails and the temporary file is removed.
    fs::create_directories(dir / "taken/config.ini/inner");
    failure = write_default_config(dir / "taken/config.ini");
    ASSERT_TRUE(failure.has_value());
    // Only the directory made above remains under taken/, so the temporary file created beside the
    // target was removed when the rename failed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "taken"), fs::directory_iterator{}), 1);
}

}  // namespace
