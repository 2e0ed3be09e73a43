// The control panel in a real browser (headless Chromium driven by
// tests/peers/panel_check.js) against the real Quorvane-core, run from a
// temporary directory with the HTTP interface on, a private keyring and a
// message stored before the start. The script stops the core at its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "domain/alert.h"
#include "storage/messages.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixed tool paths; the test is skipped when either one is absent.
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kNode = "/usr/bin/node";
constexpr const char* kKey = "panel-key-7";
// Donor texts that would run or become elements if the panel inserted them as markup.
constexpr const char* kNickname = R"(<b id="inj">x</b>)";
constexpr const char* kMessage = R"(<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script> "q" & 'a')";

// The file mixes comments, a quoted value containing a semicolon, a colon-separated key and an
// unknown section. The script also receives the same text with retries changed to 5.
std::string config_text(int port, const std::string& retries) {
    return "; own comment stays\n"
           "[tipply]\n"
           "reconnect_min_seconds = 5\n"
           "reconnect_max_seconds = 30\n"
           "\n"
           "[streamelements]\n"
           "; keep me\n"
           "fallback_email = \"ala ; ma@kota.pl\"\n"
           "retries: " + retries + "\n"
           "\n"
           "[application]\n"
           "notifications = no\n"
           "api = on\n"
           "\n"
           "[api]\n"
           "port = " + std::to_string(port) + "\n"
           "api_key = " + kKey + "\n"
           "\n"
           "[extra_user]\n"
           "note = stays\n";
}

// Joins every log file. The text is empty while the logs directory does not yet exist, as before
// the core has started.
std::string log_text(const fs::path& dir) {
    std::string all;
    if (!fs::exists(dir / "logs")) return all;
    for (const auto& entry : fs::directory_iterator(dir / "logs")) all += qvtest::read_file(entry.path());
    return all;
}

TEST(PanelBrowserTest, PanelShowsMessagesSafelyAndSavesInPlace) {
    // Missing tools or an unavailable user namespace for the private keyring skip the test rather
    // than fail it.
    if (!fs::exists(kChromium)) GTEST_SKIP() << "Chromium is not installed (" << kChromium << ")";
    if (!fs::exists(kNode)) GTEST_SKIP() << "node is not installed (" << kNode << ")";
    if (!fs::exists(qvtest::peers_dir() / "node_modules" / "playwright-core"))
        GTEST_SKIP() << "playwright-core is not installed in tests/peers";
    if (!qvtest::private_keyring_available()) GTEST_SKIP() << "unshare -U -r is not available here";

    qvtest::TempDir dir;
    qvtest::install_programs(dir.path());
    const fs::path data_dir = dir / "xdg" / "quorvane";
    fs::create_directories(data_dir);
    {
        // The store is opened inside a block, so it is released before the core starts and opens
        // the same file.
        auto store = quorvane::storage::open_message_store(data_dir / "delivery.sqlite3").value();
        quorvane::domain::Alert alert;
        alert.id = "5b0e6c1e-4b8f-4f0a-9a43-2f3c8e9d1a77";
        // Matches QUORVANE_RECEIVER_ID, which is set for the core below.
        alert.receiver_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        alert.nickname = kNickname;
        alert.short_nickname = kNickname;
        alert.message = kMessage;
        alert.source = "tipply";
        alert.amount = 1250;
        ASSERT_EQ(store.insert_message(alert, std::nullopt).value(), 1);
    }
    const int port = qvtest::free_port();
    const fs::path config = dir / "config.ini";
    qvtest::write_file(config, config_text(port, "3"));

    qvtest::ProcessOptions opts;
    // A clean environment passes only these variables. HOME and XDG_DATA_HOME point into the
    // temporary directory, so the core uses the store written above and writes its logs there.
    opts.clean_env = true;
    opts.private_keyring = true;
    opts.env["HOME"] = dir.path().string();
    opts.env["XDG_DATA_HOME"] = (dir / "xdg").string();
    opts.env["QUORVANE_SE_CHANNEL_ID"] = "channel-1";
    opts.env["QUORVANE_SE_JWT_TOKEN"] = "jwt-token";
    opts.env["QUORVANE_RECEIVER_ID"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // A freshly chosen port on which this test starts nothing.
    opts.env["QUORVANE_WEBSOCKET_URL"] = "ws://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/socket.io/";
    qvtest::Child core(dir / "Quorvane-core", opts);
    // Waits up to 20 seconds for the web UI start line in the logs, and prints stderr and the logs
    // if it never appears.
    ASSERT_TRUE(qvtest::wait_until(
        [&] { return log_text(dir.path()).find("[web-ui] Uruchomiono serwer WWW") != std::string::npos; }, 20s))
        << core.err() << log_text(dir.path());

    qvtest::ProcessOptions browser;
    browser.args = {(qvtest::peers_dir() / "panel_check.js").string(),
                    "http://127.0.0.1:" + std::to_string(port),
                    kKey,
                    config.string(),
                    kNickname,
                    kMessage,
                    config_text(port, "5"),
                    std::to_string(core.pid())};
    browser.env["HOME"] = dir.path().string();
    browser.cwd = qvtest::peers_dir();
    // Bounds the whole browser run.
    browser.timeout = 150s;
    auto result = qvtest::run_process(kNode, browser);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // Besides the exit code, the script's output must contain no FAIL line.
    EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
    // The secret went to the keyring only, never into the file.
    EXPECT_EQ(qvtest::read_file(config).find("new-key"), std::string::npos);
}

}  // namespace
