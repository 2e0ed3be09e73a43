/*
 * Exercises browser_login end to end against a scripted Node fake of a DevTools browser, and tests
 * the two pure helpers find_browser_executable and is_loopback_devtools_url directly. FakeBrowser
 * writes a shell wrapper that is handed to the login as the chrome option, so the login itself
 * starts the fake. The fake appends one JSON object per line to record.jsonl for each start,
 * helper, HTTP request, connection and DevTools command, and the tests read that file back with
 * read_records and filter it with records_of. FakeEndpoint runs the same fake as an already
 * listening endpoint, which lets the tests check attaching to a running browser. ScopedCwd moves
 * each login into the fake's temporary directory, so processes_in can later find anything the
 * login left running there.
 */
#include "bin/core/browser_login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/console_fixture.h"
#include "platform/secret_store.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/hidden.h"
#include "util/hidden_texts.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using quorvane::core::BrowserLoginOptions;
using quorvane::core::ConsoleIo;
using quorvane::platform::SecretWriteResult;
using coretest::Entries;
using coretest::FakeConsole;
using coretest::MemoryStore;
using coretest::read_all;
using namespace std::chrono_literals;

// The URL the login must open. It is rebuilt from kLoginPagePieces with reveal_pieces and compared
// with the url parameter of the recorded Target.createTarget command.
std::string login_page() { return quorvane::util::reveal_pieces(quorvane::util::kLoginPagePieces); }

// Node script that plays every fake browser and endpoint. FAKE_MODE selects its behaviour.
fs::path fake_script() { return qvtest::source_dir() / "tests/fixtures/login/fake_devtools.js"; }

// Passed as NODE_PATH so node can resolve the fake's modules from the peers directory.
std::string node_path() { return (qvtest::peers_dir() / "node_modules").string(); }

// Parses a JSON-lines file: each non-empty line becomes one record and blank lines are skipped. If
// the file was never written, the stream fails to open and the result is empty. A malformed line
// makes nlohmann::json::parse throw, which fails the test.
std::vector<nlohmann::json> read_records(const fs::path& record) {
    std::vector<nlohmann::json> records;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) records.push_back(nlohmann::json::parse(line));
    return records;
}

// Keeps the records whose "event" equals event, in file order. A record without the field reads as
// "" through value(), so it only matches an empty event name.
std::vector<nlohmann::json> records_of(const std::vector<nlohmann::json>& records, const std::string& event) {
    std::vector<nlohmann::json> found;
    for (const auto& r : records)
        if (r.value("event", "") == event) found.push_back(r);
    return found;
}

// Processes (other than this one) whose working directory is `dir`. Every
// process a login starts runs there, so this finds whatever it left behind.
std::vector<int> processes_in(const fs::path& dir) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names under /proc are processes. Entries such as self or sys are skipped
        // here, before stoi could reject them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        // The test itself runs inside dir because of ScopedCwd, so it must not count itself.
        if (pid == getpid()) continue;
        std::error_code link_ec;
        // Reading another user's cwd link, or one whose process has just exited, fails. link_ec
        // turns that into a skip instead of an exception.
        const auto cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
        if (link_ec || cwd != dir) continue;
        const std::string stat = qvtest::read_file(entry.path() / "stat");
        // The state letter sits two characters after the last ')' in /proc/<pid>/stat. Searching
        // from the right copes with command names that contain ')'. For example, in "123 (sh) Z 1"
        // the ')' is at index 7, so stat[9] is 'Z' and the zombie is skipped, because it has
        // already exited.
        const auto close_paren = stat.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z') continue;
        found.push_back(pid);
    }
    return found;
}

// Polls for up to five seconds, because the login may still be ending its browser and helpers when
// it returns. Returns true as soon as no live process has dir as its working directory.
bool nothing_left_in(const fs::path& dir) {
    return qvtest::wait_until([&] { return processes_in(dir).empty(); }, 5s);
}

// Runs the test body in `dir` (the login starts its browser in the working
// directory, with the profile ./moj_profil_sesji there).
class ScopedCwd {
public:
    // Saves the old directory before changing it, and the destructor restores it. Later tests
    // therefore start from the original directory, even when an ASSERT returns early from the
    // body.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Expected console texts, compared byte for byte. The start notice names port 9222 even though
// start_only sets a different attach_port.
constexpr const char* kTitle = "=== Tipply Login (Chromium - widoczne okno) ===\n";
constexpr const char* kStarting =
    "Nie wykryto przeglądarki z portem debugowania 9222.\n"
    "Uruchamiam nową instancję Chromium (widoczne okno, profil: ./moj_profil_sesji)...\n";
constexpr const char* kAttachedLine = "Połączono z istniejącą przeglądarką przez port debugowania 9222.\n";
constexpr const char* kOpened =
    "Otworzono stronę logowania Tipply w oknie Chromium.\n"
    "Zaloguj się w oknie przeglądarki, a następnie wklej poniżej uzyskane tokeny.\n\n";
constexpr const char* kFinal =
    "Zakończono konfigurację. Możesz zamknąć przeglądarkę i uruchomić ponownie program bez flag.\n";

// Every prompt has the same frame. Only the label of the value being asked for changes.
std::string prompt(const std::string& label) { return "Wprowadź " + label + " (naciśnij Enter, aby pominąć): "; }

// Prompts answered by "cf\n\n  rid \n" and then the end of input.
const std::string kAnsweredPrompts = prompt("Tipply cf_clearance (cookie/localStorage)") +
                                     "  -> Zapisano pomyślnie cf_clearance\n\n" +
                                     prompt("Tipply auth_token (localStorage)") + "  -> Pominięto auth_token\n\n" +
                                     prompt("Tipply receiver_id (UUID)") + "  -> Zapisano pomyślnie receiver_id\n\n" +
                                     prompt("Klucz API (opcjonalny)") + "  -> Pominięto api_key\n\n";
// Three typed lines, then end of input. Traced: "cf" is saved, the empty line skips auth_token, "
// rid " is saved as "rid" (so answers are trimmed), and end of input skips api_key. This is
// exactly the text in kAnsweredPrompts.
const std::string kAnswers = "cf\n\n  rid \n";
// Only saved answers reach the store, trimmed, under their key names. Skipped ones leave no entry.
const Entries kStoredAnswers = {{"cf_clearance", "cf"}, {"receiver_id", "rid"}};

// Options that find nothing on the attach port and start only `chrome`.
BrowserLoginOptions start_only(std::optional<std::string> chrome) {
    BrowserLoginOptions options;
    // A freshly found free port has nothing listening, so the attach attempt fails and the login
    // goes on to start a browser.
    options.attach_port = static_cast<std::uint16_t>(qvtest::free_port());
    options.chrome = std::move(chrome);
    // An empty PATH and no fallback locations leave chrome as the only candidate. With chrome
    // unset, no executable is found at all, as NoBrowserAnywhereFailsWithTheSearchText shows.
    options.path = "";
    options.fallback_locations.clear();
    // Time limits: address_limit for the browser to report its address, command_limit for each
    // DevTools reply.
    options.address_limit = 15s;
    options.command_limit = 10s;
    return options;
}

// A browser started through CHROME: a wrapper script that runs the fake in `mode`.
class FakeBrowser {
public:
    // The wrapper passes every argument on unchanged ("$@") and execs node, so the process the
    // login started is the fake itself. FAKE_MODE picks its behaviour and FAKE_RECORD names the
    // file it logs to.
    explicit FakeBrowser(const std::string& mode) {
        qvtest::write_file(wrapper(), "#!/bin/sh\nFAKE_MODE='" + mode + "' FAKE_RECORD='" + record().string() +
                                          "' NODE_PATH='" + node_path() + "' exec node '" + fake_script().string() +
                                          "' \"$@\"\n");
        // owner_all includes execute permission, which the login needs in order to run the
        // wrapper.
        fs::permissions(wrapper(), fs::perms::owner_all);
    }
    fs::path wrapper() const { return dir_ / "browser.sh"; }
    fs::path record() const { return dir_ / "record.jsonl"; }
    const fs::path& dir() const { return dir_.path(); }
    std::vector<nlohmann::json> records() const { return read_records(record()); }

private:
    qvtest::TempDir dir_;
};

// The normal path with a started browser. After the console and store checks, it inspects how the
// browser was launched and which DevTools commands it received.
TEST(BrowserLogin, StartedBrowserShowsLoginPageAndIsAskedToClose) {
    FakeBrowser browser("normal");
    ScopedCwd cwd(browser.dir());
    qvtest::LogCapture log(quorvane::log::Level::warn);
    MemoryStore store;
    FakeConsole console(kAnswers);
    const auto error = quorvane::core::browser_login(store, console.io(), start_only(browser.wrapper().string()));
    ASSERT_FALSE(error) << error->message;

    EXPECT_EQ(console.out(), std::string(kTitle) + kStarting + kOpened + kAnsweredPrompts + kFinal);
    EXPECT_EQ(store.entries, kStoredAnswers);

    const auto records = browser.records();
    const auto starts = records_of(records, "start");
    ASSERT_EQ(starts.size(), 1u);
    const auto argv = starts[0]["argv"].get<std::vector<std::string>>();
    // Port 0 lets the browser choose its debugging port. The login therefore has to learn the
    // address from the browser process, not assume a fixed port.
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--remote-debugging-port=0"), argv.end());
    // The profile path is relative, so it resolves against the working directory checked just
    // below.
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--user-data-dir=./moj_profil_sesji"), argv.end());
    // Any argument containing "headless" fails this, because the user must log in through a
    // visible window.
    for (const auto& arg : argv) EXPECT_EQ(arg.find("headless"), std::string::npos) << "the window must be visible";
    EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()), browser.dir());

    const auto commands = records_of(records, "command");
    // Exactly two commands: open the login page, then, after the prompts, ask the browser to
    // close.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["method"], "Target.createTarget");
    EXPECT_EQ(commands[0]["params"]["url"], login_page());
    EXPECT_EQ(commands[1]["method"], "Browser.close");

    // No warning means the browser exited on its own within exit_limit after Browser.close, so
    // nothing had to be killed.
    EXPECT_TRUE(nothing_left_in(browser.dir()));
    EXPECT_TRUE(log.matching("Browser was not closed manually").empty())
        << "the browser closed itself after Browser.close";
}

// In flood mode the fake keeps writing to stderr. If the login stopped reading that pipe after
// getting the address, the browser would block on a full pipe and the later commands could not
// complete.
TEST(BrowserLogin, BrowserFloodingItsErrorOutputIsDrainedForTheWholeLogin) {
    FakeBrowser browser("flood");
    ScopedCwd cwd(browser.dir());
    MemoryStore store;
    FakeConsole console(kAnswers);
    const auto error = quorvane::core::browser_login(store, console.io(), start_only(browser.wrapper().string()));
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(console.out(), std::string(kTitle) + kStarting + kOpened + kAnsweredPrompts + kFinal);
    EXPECT_EQ(records_of(browser.records(), "command").size(), 2u);
    EXPECT_TRUE(nothing_left_in(browser.dir()));
}

// In linger mode the fake starts a helper process and keeps running after Browser.close. The short
// exit_limit makes the login stop waiting quickly, warn exactly once, and kill both processes;
// nothing_left_in confirms this.
TEST(BrowserLogin, BrowserStillRunningAfterCloseIsKilledWithItsHelpers) {
    FakeBrowser browser("linger");
    ScopedCwd cwd(browser.dir());
    qvtest::LogCapture log(quorvane::log::Level::warn);
    MemoryStore store;
    FakeConsole console(kAnswers);
    auto options = start_only(browser.wrapper().string());
    options.exit_limit = 300ms;
    const auto error = quorvane::core::browser_login(store, console.io(), options);
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(store.entries, kStoredAnswers);
    ASSERT_EQ(records_of(browser.records(), "helper").size(), 1u);
    EXPECT_TRUE(nothing_left_in(browser.dir()));
    const auto warned = log.matching("Browser was not closed manually");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, "WARN");
    EXPECT_EQ(warned[0].message, "Browser was not closed manually, it will be killed automatically in the background");
}

TEST(BrowserLogin, InterruptDuringThePromptsEndsTheStartedBrowserToo) {
    FakeBrowser browser("normal");
    ScopedCwd cwd(browser.dir());
    const auto out_path = browser.dir() / "console";
    int keyboard[2];
    ASSERT_EQ(pipe(keyboard), 0);  // the user types nothing
    const auto options = start_only(browser.wrapper().string());
    // The login runs in a forked child so SIGINT can end it without ending the test. Its stdin is
    // a pipe that never receives data, so it blocks at the first prompt.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(keyboard[1]);
        std::FILE* in = fdopen(keyboard[0], "r");
        // The child writes its console output to a file, which the parent polls.
        std::FILE* out = std::fopen(out_path.c_str(), "w");
        MemoryStore store;
        quorvane::core::browser_login(store, ConsoleIo{in, out, out}, options);
        // _exit skips the atexit handlers and gtest state the child inherited from the parent.
        _exit(0);
    }
    close(keyboard[0]);
    // Seeing the prompt word means the browser was started and the page opened before the signal
    // is sent.
    const bool prompting = qvtest::wait_until(
        [&] { return qvtest::read_file(out_path).find("Wprowadź") != std::string::npos; }, 20s);
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The write end stays open until the child is reaped, so the child never sees end of input
    // before the signal arrives.
    close(keyboard[1]);
    ASSERT_TRUE(prompting) << qvtest::read_file(out_path);
    // The login must not absorb SIGINT. The child has to die by it instead of returning normally
    // to _exit(0).
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "Ctrl+C still ends the program";
    EXPECT_EQ(records_of(browser.records(), "start").size(), 1u);
    // Even when interrupted, the browser the login started must not outlive it.
    EXPECT_TRUE(nothing_left_in(browser.dir()));
}

// One failure mode of the fake, an options tweak for it, and the expected error prefix, the
// console text after the two start lines, and the store contents.
struct FailureCase {
    const char* label;
    std::string mode;
    std::function<void(BrowserLoginOptions&)> adjust;
    std::string error_prefix;
    std::string out_after_start;  // what follows the two start lines
    Entries stored;
};

TEST(BrowserLogin, FailuresAfterTheStartEndTheLoginAndLeaveNoProcess) {
    // Only close_hangs fails after the prompts, so its answers are stored and the full dialogue is
    // printed. The other modes fail before the page opens, so nothing follows the start lines.
    const std::vector<FailureCase> cases = {
        {"never prints its address", "never_prints", [](BrowserLoginOptions& o) { o.address_limit = 1s; },
         "Timeout while resolving websocket URL from browser process, stderr: ", "", {}},
        {"exits before its address", "exit_early", [](BrowserLoginOptions&) {},
         "Browser process exited with status 3 before websocket URL could be resolved, stderr: "
         "[0101/000000.000000:ERROR:fake] Missing X server or $DISPLAY\n",
         "", {}},
        {"refuses to open the page", "open_fails", [](BrowserLoginOptions&) {},
         "DevTools command failed: Failed to open a new tab", "", {}},
        {"never answers Browser.close", "close_hangs", [](BrowserLoginOptions& o) { o.command_limit = 5s; },
         "Request timed out.", std::string(kOpened) + kAnsweredPrompts + kFinal, kStoredAnswers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeBrowser browser(c.mode);
        ScopedCwd cwd(browser.dir());
        MemoryStore store;
        FakeConsole console(kAnswers);
        auto options = start_only(browser.wrapper().string());
        c.adjust(options);
        const auto error = quorvane::core::browser_login(store, console.io(), options);
        ASSERT_TRUE(error);
        // Only a prefix is compared, because the message can carry further text after it.
        EXPECT_EQ(error->message.substr(0, c.error_prefix.size()), c.error_prefix) << error->message;
        EXPECT_EQ(console.out(), std::string(kTitle) + kStarting + c.out_after_start);
        EXPECT_EQ(store.entries, c.stored);
        EXPECT_TRUE(nothing_left_in(browser.dir()));
    }
}

// With no chrome, an empty PATH and no fallback locations, the search error comes right after the
// start notice, and the store stays empty.
TEST(BrowserLogin, NoBrowserAnywhereFailsWithTheSearchText) {
    MemoryStore store;
    FakeConsole console(kAnswers);
    const auto error = quorvane::core::browser_login(store, console.io(), start_only(std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Could not auto detect a chrome executable");
    EXPECT_EQ(console.out(), std::string(kTitle) + kStarting);
    EXPECT_TRUE(store.entries.empty());
}

TEST(BrowserLogin, InstallLocationThatIsADirectoryFailsToStart) {
    qvtest::TempDir dir;
    fs::create_directory(dir / "chromium");
    auto options = start_only(std::nullopt);
    // The missing location is passed over. The directory is accepted as found, and the launch then
    // fails.
    options.fallback_locations = {dir / "missing", dir / "chromium"};
    MemoryStore store;
    FakeConsole console("");
    const auto error = quorvane::core::browser_login(store, console.io(), options);
    ASSERT_TRUE(error);
    // rfind(..., 0) == 0 is a starts-with test. The location is expected in canonical form, so the
    // temporary directory's real path is used for the comparison.
    EXPECT_EQ(error->message.rfind("Failed to launch browser " + fs::canonical(dir / "chromium").string(), 0), 0u)
        << error->message;
}

// A shell script that exits 0, given owner read, write and execute permission so the search
// accepts it.
void make_executable(const fs::path& p) {
    qvtest::write_file(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, fs::perms::owner_all);
}

TEST(BrowserLogin, ExecutableSearchOrder) {
    qvtest::TempDir dir;
    const auto a = dir / "a", b = dir / "b", opt = dir / "opt";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(opt / "chromium");
    make_executable(a / "chromium");
    make_executable(b / "google-chrome-stable");
    qvtest::write_file(b / "chrome", "not executable");   // not executable: skipped
    fs::create_directories(a / "chrome-browser");          // a directory: skipped
    // Reachable only through chrome, never through PATH.
    make_executable(dir / "own-browser");

    struct Case {
        const char* label;
        std::optional<std::string> chrome;
        std::optional<std::string> path;
        std::vector<fs::path> fallback;
        std::optional<fs::path> expected;
    };
    // In "earlier name wins over earlier directory", PATH is a, empty, b. Directory a holds
    // chromium, yet b/google-chrome-stable is expected. So names are tried in order across all
    // PATH directories, and google-chrome-stable comes before chromium. The non-executable
    // b/chrome and the directory a/chrome-browser are passed over. A chrome naming a missing path
    // falls back to the PATH search, and a fallback location is returned unchanged even when it is
    // a directory.
    const std::vector<Case> cases = {
        {"CHROME naming an existing path", (dir / "own-browser").string(), a.string(), {}, dir / "own-browser"},
        {"CHROME missing: names on PATH", (dir / "nope").string(), a.string() + ":" + b.string(), {},
         b / "google-chrome-stable"},
        {"earlier name wins over earlier directory", std::nullopt, a.string() + "::" + b.string(), {},
         b / "google-chrome-stable"},
        {"only chromium", std::nullopt, a.string(), {}, a / "chromium"},
        {"install location taken unchanged", std::nullopt, "", {dir / "missing", opt / "chromium"}, opt / "chromium"},
        {"nothing found", std::string(), std::nullopt, {dir / "missing"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BrowserLoginOptions options;
        options.chrome = c.chrome;
        options.path = c.path;
        options.fallback_locations = c.fallback;
        EXPECT_EQ(quorvane::core::find_browser_executable(options), c.expected);
    }
}

TEST(BrowserLogin, OnlyLoopbackDevToolsAddressesAreAccepted) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ws://127.0.0.1:9222/devtools/browser/abc", true},
        {"ws://localhost:9222/devtools/browser/abc", true},
        {"ws://LocalHost:9222/devtools/browser/abc", true},
        {"ws://[::1]:9222/devtools/browser/abc", true},
        {"ws://127.0.0.1/devtools/browser/abc", true},
        {"wss://127.0.0.1:9222/devtools/browser/abc", false},
        {"http://127.0.0.1:9222/devtools/browser/abc", false},
        {"ws://10.0.0.5:9222/devtools/browser/abc", false},
        {"ws://127.0.0.2:9222/devtools/browser/abc", false},
        {"ws://127.1:9222/devtools/browser/abc", false},
        {"ws://0x7f.1:9222/devtools/browser/abc", false},
        {"ws://2130706433:9222/devtools/browser/abc", false},
        {"ws://localhost.evil.example:9222/devtools/browser/abc", false},
        {"ws://127.0.0.1.evil.example:9222/devtools/browser/abc", false},
        {"ws://user@127.0.0.1:9222/devtools/browser/abc", false},
        {"ws://evil.example#@127.0.0.1:9222/", false},
        {"ws://[::ffff:127.0.0.1]:9222/devtools/browser/abc", false},
        {"ws:///devtools/browser/abc", false},
        {"ws://127.0.0.1:99999/devtools/browser/abc", false},
        {"ws://127.0.0.1:/devtools/browser/abc", false},
        {"ws://127.0.0.1:92a2/devtools/browser/abc", false},
        {"ws://[::1]x:9222/devtools/browser/abc", false},
        {"ws://127.0.0.1:9222/devtools/browser/a\r\nHost: x", false},
        {"ws://127.0.0.1:9222/devtools/browser/a b", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, accepted] : cases)
        EXPECT_EQ(quorvane::core::is_loopback_devtools_url(url), accepted) << url;
}

// A running browser's DevTools endpoint on 127.0.0.1:`port`.
class FakeEndpoint {
public:
    FakeEndpoint(int port, const std::string& version, const std::string& debugger_url = "") {
        qvtest::ProcessOptions options;
        options.args = {fake_script().string()};
        options.env = {{"FAKE_MODE", "endpoint"},
                       {"FAKE_PORT", std::to_string(port)},
                       {"FAKE_VERSION", version},
                       {"FAKE_DEBUGGER_URL", debugger_url},
                       {"FAKE_RECORD", (dir_ / "record.jsonl").string()},
                       {"NODE_PATH", node_path()}};
        child_.emplace("/usr/bin/node", options);
        // Waits for "ready" on the fake's stderr, so the port is listening before any login tries
        // it. ready_ stays false if that does not appear within 15 seconds, for example when the
        // port is taken.
        ready_ = child_->wait_for_err("ready", 15s);
    }
    bool ready() const { return ready_; }
    std::vector<nlohmann::json> records() const { return read_records(dir_ / "record.jsonl"); }

private:
    qvtest::TempDir dir_;
    std::optional<qvtest::Child> child_;
    bool ready_ = false;
};

// A CHROME that must not be started: it only leaves a mark.
class MarkingBrowser {
public:
    // The script only touches the file "started", so started() tells whether the login ever ran
    // it.
    MarkingBrowser() {
        qvtest::write_file(dir_ / "browser.sh", "#!/bin/sh\ntouch '" + (dir_ / "started").string() + "'\n");
        fs::permissions(dir_ / "browser.sh", fs::perms::owner_all);
    }
    std::string path() const { return (dir_ / "browser.sh").string(); }
    bool started() const { return fs::exists(dir_ / "started"); }

private:
    qvtest::TempDir dir_;
};

// Shared checks for an attached login. The attached line replaces the start notice, no second
// browser is run, exactly one GET /json/version with a JSON content type is made, and the same two
// DevTools commands follow as for a started browser.
void expect_attached_login(const FakeEndpoint& endpoint, const BrowserLoginOptions& options, const MarkingBrowser& marker) {
    MemoryStore store;
    FakeConsole console(kAnswers);
    const auto error = quorvane::core::browser_login(store, console.io(), options);
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(console.out(), std::string(kTitle) + kAttachedLine + kOpened + kAnsweredPrompts + kFinal);
    EXPECT_EQ(store.entries, kStoredAnswers);
    EXPECT_FALSE(marker.started()) << "no second browser is started";

    const auto records = endpoint.records();
    const auto requests = records_of(records, "http");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/json/version");
    EXPECT_EQ(requests[0]["contentType"], "application/json");
    const auto commands = records_of(records, "command");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["method"], "Target.createTarget");
    EXPECT_EQ(commands[0]["params"]["url"], login_page());
    EXPECT_EQ(commands[1]["method"], "Browser.close");
}

// Uses the fixed port 9222: must not run in parallel with another test using it.
TEST(BrowserLoginPort9222, AttachesToTheBrowserOnPort9222AndAsksItToClose) {
    FakeEndpoint endpoint(9222, "ok");
    ASSERT_TRUE(endpoint.ready()) << "port 9222 is busy";
    MarkingBrowser marker;
    // The options from the environment are expected to attach on 9222, where the fake listens.
    // chrome is replaced by the marker so that a wrongly started browser shows up.
    auto options = BrowserLoginOptions::from_environment();
    options.chrome = marker.path();
    options.command_limit = 10s;
    expect_attached_login(endpoint, options, marker);
}

TEST(BrowserLogin, AttachesThroughALocalhostDebuggerAddress) {
    const int port = qvtest::free_port();
    FakeEndpoint endpoint(port, "url", "ws://localhost:{port}/devtools/browser/x");
    ASSERT_TRUE(endpoint.ready());
    MarkingBrowser marker;
    auto options = start_only(marker.path());
    options.attach_port = static_cast<std::uint16_t>(port);
    expect_attached_login(endpoint, options, marker);
}

// Each unusable answer must make the login give up on attaching and start a browser instead. Since
// start_only(std::nullopt) leaves no executable, the search error proves that this fallback was
// taken.
TEST(BrowserLogin, UnusableEndpointAnswersLeadToStartingABrowser) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing_field", ""},
        {"not_json", ""},
        {"too_deep", ""},
        {"array", ""},
        {"hang", ""},
        {"url", "ws://0x7f.1:{port}/devtools/browser/x"},
        {"url", "ws://127.1:{port}/devtools/browser/x"},
        {"url", "ws://user@127.0.0.1:{port}/devtools/browser/x"},
        {"url", "ws://127.0.0.1:{port}"},  // accepted, but no WebSocket there: the handshake fails
    };
    for (const auto& [version, url] : cases) {
        SCOPED_TRACE(version + " " + url);
        const int port = qvtest::free_port();
        FakeEndpoint endpoint(port, version, url);
        ASSERT_TRUE(endpoint.ready());
        auto options = start_only(std::nullopt);
        options.attach_port = static_cast<std::uint16_t>(port);
        // Bounds how long the "hang" answer can stall the attach attempt.
        options.attach_limit = 3s;
        MemoryStore store;
        FakeConsole console("");
        const auto error = quorvane::core::browser_login(store, console.io(), options);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, "Could not auto detect a chrome executable");
        EXPECT_EQ(console.out(), std::string(kTitle) + kStarting);
        // Exactly one HTTP request: a bad answer is not retried.
        EXPECT_EQ(records_of(endpoint.records(), "http").size(), 1u);
        // An address with a devtools path is one the login must refuse, so the fake may never see
        // a connection. The last case has no such path; it is accepted, and the connection is
        // allowed before the handshake fails.
        if (url.find("devtools") != std::string::npos) {
            EXPECT_TRUE(records_of(endpoint.records(), "connected").empty()) << "refused address was connected to";
        }
    }
}

// Debian's chromium under xvfb-run, started by the login itself through CHROME.
TEST(BrowserLoginChromium, RealChromiumOpensThePageAndClosesOnRequest) {
    if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/xvfb-run"))
        GTEST_SKIP() << "needs /usr/bin/chromium and /usr/bin/xvfb-run (apt-get install chromium xvfb)";
    qvtest::TempDir dir;
    const auto wrapper = dir / "chromium-test.sh";
    // As root Chromium refuses to start without --no-sandbox; only this test wrapper
    // passes it. No host names resolve, so the page never leaves the machine.
    qvtest::write_file(wrapper,
                       "#!/bin/sh\n"
                       "exec xvfb-run -a -s '-screen 0 1280x800x24' /usr/bin/chromium --no-sandbox --disable-gpu "
                       "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
                       "--disable-dev-shm-usage '--host-resolver-rules=MAP * ~NOTFOUND' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    ScopedCwd cwd(dir.path());
    qvtest::LogCapture log(quorvane::log::Level::warn);
    MemoryStore store;
    FakeConsole console(kAnswers);
    auto options = start_only(wrapper.string());
    // Longer limits, because a real Chromium under a virtual display starts and exits more slowly
    // than the fake.
    options.address_limit = 60s;
    options.command_limit = 30s;
    options.exit_limit = 15s;
    const auto error = quorvane::core::browser_login(store, console.io(), options);
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(console.out(), std::string(kTitle) + kStarting + kOpened + kAnsweredPrompts + kFinal);
    EXPECT_EQ(store.entries, kStoredAnswers);
    // The relative profile path ends up inside the working directory that ScopedCwd set.
    EXPECT_TRUE(fs::is_directory(dir / "moj_profil_sesji")) << "the profile lives in the working directory";
    EXPECT_TRUE(nothing_left_in(dir.path()));
    EXPECT_TRUE(log.matching("Browser was not closed manually").empty())
        << "Chromium closed itself after Browser.close";
}

}  // namespace
