#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <keyutils.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_support.h"

// These tests use the real kernel keyring, but only inside a private user
// namespace (`unshare -U -r`), whose user keyring is a fresh one of its own. Each
// test starts a copy of this binary under unshare that runs just that test; the
// copy refuses to touch a user keyring that is not empty.

namespace {

using quorvane::platform::KernelKeyring;
using quorvane::platform::kSecretService;
namespace fs = std::filesystem;

constexpr const char* kCopyMarker = "QV_PRIVATE_KEYRING_COPY";
constexpr std::string_view kService = "QuorvaneTest";

bool in_private_copy() { return std::getenv(kCopyMarker) != nullptr; }

// The identity of this process's user namespace.
std::string user_namespace() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/ns/user", ec).string();
}

std::optional<fs::path> find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Outer process: runs the current test in a private copy and reports its result.
void run_in_private_copy() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const auto unshare = find_in_path("unshare");
    if (!unshare) GTEST_SKIP() << "unshare not found: the real keyring is not tested";

    qvtest::ProcessOptions probe;
    probe.args = {"-U", "-r", "true"};
    const auto probed = qvtest::run_process(*unshare, probe);
    if (probed.exit_code != 0) GTEST_SKIP() << "unshare -U -r is not available here: " << probed.err;

    qvtest::ProcessOptions opts;
    opts.args = {"-U", "-r", fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter};
    opts.env[kCopyMarker] = user_namespace();
    const auto run = qvtest::run_process(*unshare, opts);
    if (run.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "skipped in the private copy:\n" << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// Private copy: it must run in another user namespace than the one that started
// it, and its user keyring must be usable and empty.
void require_private_keyring() {
    const std::string outer = std::getenv(kCopyMarker);
    if (outer.empty() || user_namespace().empty() || user_namespace() == outer) {
        GTEST_SKIP() << "not in a private user namespace";
    }
    void* raw = nullptr;
    const int len = keyctl_read_alloc(KEY_SPEC_USER_KEYRING, &raw);
    const int err = errno;
    std::free(raw);
    if (len < 0) GTEST_SKIP() << "the kernel keyring cannot be used here: " << std::strerror(err);
    if (len != 0) GTEST_SKIP() << "the user keyring is not a private, empty one";
}

// Runs the body only in a private copy with a usable keyring.
#define QV_IN_PRIVATE_KEYRING()                         \
    do {                                                \
        if (!in_private_copy()) {                       \
            run_in_private_copy();                      \
            return;                                     \
        }                                               \
        require_private_keyring();                      \
        if (::testing::Test::IsSkipped()) return;       \
    } while (0)

TEST(KernelKeyring, StoresAndReplacesValuesByteForByte) {
    QV_IN_PRIVATE_KEYRING();
    KernelKeyring store{std::string(kService)};
    EXPECT_EQ(store.get(kService, "never"), std::nullopt);

    ASSERT_TRUE(store.set("token", "  spaced value\t"));
    EXPECT_EQ(store.get(kService, "token"), "  spaced value\t");

    ASSERT_TRUE(store.set("token", "second"));
    EXPECT_EQ(store.get(kService, "token"), "second");

    const std::string odd("za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87\n\0end", 15);
    ASSERT_TRUE(store.set("odd", odd));
    EXPECT_EQ(store.get(kService, "odd"), odd);

    // Other services do not meet, also where a ':' could blur the boundary.
    EXPECT_EQ(store.get("QuorvaneOther", "token"), std::nullopt);
    KernelKeyring colon{"a:b"};
    ASSERT_TRUE(colon.set("c", "1"));
    EXPECT_EQ(store.get("a", "b:c"), std::nullopt);
    EXPECT_EQ(store.get("a:b", "c"), "1");
}

TEST(KernelKeyring, RefusedWritesChangeNothing) {
    QV_IN_PRIVATE_KEYRING();
    KernelKeyring store{std::string(kService)};
    ASSERT_TRUE(store.set("k", "old"));

    const auto empty = store.set("k", "");
    EXPECT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "Invalid argument");
    EXPECT_EQ(store.get(kService, "k"), "old");

    const auto huge = store.set("k", std::string(32768, 'x'));
    EXPECT_FALSE(huge.ok());
    EXPECT_FALSE(huge.error().empty());
    EXPECT_EQ(store.get(kService, "k"), "old");

    ASSERT_TRUE(store.set("k", std::string(32767, 'y')));
    EXPECT_EQ(store.get(kService, "k"), std::string(32767, 'y'));
}

TEST(KernelKeyring, InvalidUtf8ReadsAsNone) {
    QV_IN_PRIVATE_KEYRING();
    KernelKeyring store{std::string(kService)};
    ASSERT_TRUE(store.set("bytes", "\xff\xfe"));
    EXPECT_EQ(store.get(kService, "bytes"), std::nullopt);
}

TEST(KernelKeyring, FoundFromOtherThreadsAndSessions) {
    QV_IN_PRIVATE_KEYRING();
    KernelKeyring store{std::string(kService)};
    std::thread writer([&] { EXPECT_TRUE(store.set("shared", "v")); });
    writer.join();
    std::optional<std::string> seen;
    std::thread reader([&] { seen = store.get(kService, "shared"); });
    reader.join();
    EXPECT_EQ(seen, "v");

    // A new session keyring that does not link the user keyring (no possession):
    // the entry is still found and readable.
    ASSERT_GE(keyctl_join_session_keyring(nullptr), 0);
    EXPECT_EQ(store.get(kService, "shared"), "v");
}

TEST(KernelKeyring, ProgramFunctionsUseTheProgramService) {
    QV_IN_PRIVATE_KEYRING();
    EXPECT_EQ(quorvane::platform::secret_get(kSecretService, "api_key"), std::nullopt);
    ASSERT_TRUE(quorvane::platform::secret_set("api_key", " key "));
    EXPECT_EQ(quorvane::platform::secret_get(kSecretService, "api_key"), " key ");
    EXPECT_EQ(quorvane::platform::secret_get(kService, "api_key"), std::nullopt);
}

}  // namespace
