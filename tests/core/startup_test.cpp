// The core's start-up and orderly stop, run as the real program from a temporary
// directory (config.ini, logs/ and the database stay inside it).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::ProcessOptions;

namespace {

// Banner the core prints last on an orderly stop. The signal test compares the tail of stdout with
// it byte for byte. The failing-run tests check that its first greeting word is absent from
// stdout.
constexpr const char* kFarewell =
    "\n"
    "====================================\n"
    "Dzięki za skorzystanie z programu - do zobaczenia\n"
    "====================================\n";

// Each test gets a fresh TempDir with the programs installed beside each other. options() and
// runnable() point HOME and XDG_DATA_HOME into that folder, so config.ini, logs/ and the database
// never leave it.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every option set built below asks for a private keyring, so without one no test in the
        // fixture could run; skipping here also happens before anything is installed.
        if (!qvtest::private_keyring_available()) GTEST_SKIP() << "unshare -U -r is not available here";
        qvtest::install_programs(dir_.path());
        // Made up front so XDG_DATA_HOME names an existing folder; a started core is expected to
        // create quorvane/delivery.sqlite3 beneath it.
        fs::create_directories(dir_ / "xdg");
    }

    // clean_env means the child sees only the variables set here and by the caller, so nothing
    // from the developer's own environment or home leaks into a run.
    ProcessOptions options(std::vector<std::string> args = {}) const {
        ProcessOptions opts;
        opts.args = std::move(args);
        opts.clean_env = true;
        opts.private_keyring = true;
        opts.env["XDG_DATA_HOME"] = (dir_ / "xdg").string();
        opts.env["HOME"] = dir_.path().string();
        return opts;
    }

    fs::path core() const { return dir_ / "Quorvane-core"; }

    // Concatenates every file in logs/ in directory-iteration order, which is unspecified, so
    // callers only search or count substrings and never rely on order. Returns an empty string
    // while the core has not yet made the folder.
    std::string log_text() const {
        std::string all;
        if (!fs::exists(dir_ / "logs")) return all;
        for (const auto& entry : fs::directory_iterator(dir_ / "logs")) all += qvtest::read_file(entry.path());
        return all;
    }

    // A configuration that starts: credentials from the environment, the feed on a
    // closed local port, no desktop notifications, no HTTP interface.
    ProcessOptions runnable(const std::string& extra_application = "api = off\n") {
        // extra_application is appended directly after the [application] section's notifications
        // line. It can therefore add keys to [application] or open further sections, for example
        // "api = on\n[api]\nport = N\n".
        qvtest::write_file(dir_ / "config.ini",
                           "[tipply]\nreconnect_min_seconds = 5\n[streamelements]\n"
                           "[application]\nnotifications = off\n" +
                               extra_application);
        auto opts = options();
        opts.env["QUORVANE_SE_CHANNEL_ID"] = "channel-1";
        opts.env["QUORVANE_SE_JWT_TOKEN"] = "jwt-token";
        opts.env["QUORVANE_RECEIVER_ID"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
        opts.env["QUORVANE_WEBSOCKET_URL"] = "ws://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/socket.io/";
        return opts;
    }

    qvtest::TempDir dir_;
};

// Counts non-overlapping matches: each search resumes at the end of the previous match, so "aaaa"
// with needle "aa" gives 2, not 3.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// A zero exit, the option list on stdout and no logs folder together show that --help is answered
// before logging is set up.
TEST_F(StartupTest, HelpEndsBeforeLoggingStarts) {
    auto r = qvtest::run_process(core(), options({"--help"}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("--status-credentials"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

// With no config.ini, the first run prints both start lines, writes a template and exits with
// status 2 before any database file exists. The second run then reads that template, finds
// channel_id empty and reports it on stderr with the same status.
TEST_F(StartupTest, FirstRunWritesTemplateThenAsksForChannel) {
    auto first = qvtest::run_process(core(), options());
    EXPECT_EQ(first.exit_code, 2);
    const std::string config = (dir_ / "config.ini").string();
    // rfind with position 0 can only match at the very start, so comparing its result with 0 is a
    // starts-with check.
    EXPECT_EQ(first.out.rfind("[Quorvane] Starting v1.0.0\n[Quorvane] Started v1.0.0\n", 0), 0u) << first.out;
    EXPECT_NE(first.out.find("Utworzono plik konfiguracji " + config + ". Uzupełnij dane i uruchom ponownie.\n"),
              std::string::npos)
        << first.out;
    EXPECT_TRUE(fs::exists(dir_ / "config.ini"));
    EXPECT_FALSE(fs::exists(dir_ / "xdg" / "quorvane" / "delivery.sqlite3"));

    auto second = qvtest::run_process(core(), options());
    EXPECT_EQ(second.exit_code, 2);
    EXPECT_EQ(second.err, "Błąd konfiguracji: Brak wymaganej wartości: channel_id\n");
}

TEST_F(StartupTest, StatusCredentialsRunsNoStartUp) {
    auto r = qvtest::run_process(core(), options({"--status-credentials"}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("[Quorvane] Starting v1.0.0\n", 0), 0u);
    EXPECT_EQ(r.out.find("[Quorvane] Started v1.0.0"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "config.ini"));
}

// Ctrl+C, and SIGTERM (what `kill`, a logout or a service manager sends) to the
// core or to the launcher alone, end the same orderly stop.
TEST_F(StartupTest, RunsUntilCtrlCOrSigtermAndStopsInOrder) {
    struct Case {
        const char* label;
        fs::path program;
        int signal;
    };
    // All three cases run one after another in the same temporary folder, so log files accumulate.
    // Each iteration therefore counts the lines already present before it starts.
    const Case cases[] = {
        {"Ctrl+C", core(), SIGINT},
        {"SIGTERM", core(), SIGTERM},
        {"SIGTERM to the launcher", dir_ / "launcher", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t stops_before = count_of(log_text(), " INFO [Program] Otrzymano sygnał zatrzymania (Ctrl+C)...\n");
        const std::size_t starts_before = count_of(log_text(), "[Program] Uruchomiono 1 relayów.");
        qvtest::Child child(c.program, runnable());
        // Polls the logs for up to 20 s until a start line appears beyond the count taken before
        // the launch; on timeout it prints the child's stderr and the logs.
        ASSERT_TRUE(qvtest::wait_until(
            [&] { return count_of(log_text(), "[Program] Uruchomiono 1 relayów.") > starts_before; }, 20s))
            << child.err() << log_text();
        EXPECT_NE(log_text().find(" INFO [Program] Inicjalizacja bazy danych i magazynu stanu...\n"), std::string::npos);
        EXPECT_NE(log_text().find("[API] Serwer WWW/API wyłączony w konfiguracji (ustaw [application] api=on)"),
                  std::string::npos);
        EXPECT_TRUE(fs::exists(dir_ / "xdg" / "quorvane" / "delivery.sqlite3"));

        // Two signals 50 ms apart. The exit must still be status 0 with no terminating signal, and
        // only one stop line may be added.
        child.signal(c.signal);
        std::this_thread::sleep_for(50ms);
        child.signal(c.signal);  // a second signal during the stop changes nothing
        auto r = child.wait(15s);
        ASSERT_TRUE(r.has_value()) << "still running after the stop signal";
        EXPECT_EQ(r->exit_code, 0) << r->err;
        EXPECT_EQ(r->term_signal, 0);
        // Guards the substr below, which would throw if stdout were shorter than the banner.
        ASSERT_GE(r->out.size(), std::string(kFarewell).size());
        EXPECT_EQ(r->out.substr(r->out.size() - std::string(kFarewell).size()), kFarewell);
        // The same stop message, which mentions Ctrl+C, is expected for SIGTERM and for a signal
        // sent to the launcher.
        EXPECT_EQ(count_of(log_text(), " INFO [Program] Otrzymano sygnał zatrzymania (Ctrl+C)...\n"), stops_before + 1);
    }
}

// XDG_DATA_HOME names a regular file, so no quorvane folder can be made under it. The core must
// exit with status 1, print nothing on stderr and no farewell, and log the full database path
// followed by ": " and a cause the test does not pin.
TEST_F(StartupTest, UnopenableDatabaseEndsWithStatusOne) {
    auto opts = runnable();
    qvtest::write_file(dir_ / "not-a-dir", "x");
    opts.env["XDG_DATA_HOME"] = (dir_ / "not-a-dir").string();
    auto r = qvtest::run_process(core(), opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("Dzięki"), std::string::npos);
    EXPECT_NE(log_text().find("ERROR Nie można otworzyć bazy danych " + (dir_ / "not-a-dir" / "quorvane" /
                                                                        "delivery.sqlite3").string() + ": "),
              std::string::npos)
        << log_text();
}

TEST_F(StartupTest, ApiStartFailureLeavesTheRestRunning) {
    // Another program already listens on the API port.
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    // A port picked by free_port can be taken before bind, so up to 20 picks are tried. port is
    // reset to 0 after each failure, so ASSERT_NE catches the case where all 20 failed.
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = qvtest::free_port();
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        port = 0;
    }
    ASSERT_NE(port, 0);
    // Listening, not just binding, is what makes the core's own bind fail with "Address already in
    // use".
    ASSERT_EQ(::listen(blocker, 1), 0);

    qvtest::Child child(core(), runnable("api = on\n[api]\nport = " + std::to_string(port) + "\n"));
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            return log_text().find("ERROR [API] Nie udało się uruchomić serwera WWW/API: Address already in use "
                                   "(os error 98)") != std::string::npos;
        },
        20s))
        << log_text();
    // The core logs its attempt to start on the blocked port, logs the bind error and never logs
    // that it is listening. The rest keeps running, and a later SIGINT still ends with status 0.
    EXPECT_NE(log_text().find(" INFO [API] Start serwera WWW/API: 127.0.0.1:" + std::to_string(port) +
                              " (web_ui=true)"),
              std::string::npos);
    EXPECT_EQ(log_text().find("[API] Serwer nasłuchuje"), std::string::npos);
    child.signal(SIGINT);
    auto r = child.wait(15s);
    ::close(blocker);
    // The blocker is closed before this assertion, so a child that never exited still releases the
    // port.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 0);
}

TEST_F(StartupTest, TrustThatCannotBePreparedEndsWithStatus8OnceClientsAreMade) {
    // The test-hooks program with anchors that hold no certificate: the trust
    // material prepared from the first moment fails. Only a run that gets as
    // far as making its clients ends with status 8; an earlier end keeps its
    // own status.
    qvtest::write_file(dir_ / "no-roots.pem", "no certificates here\n");
    // Only this program reads the QUORVANE_TEST_* variables set below.
    const fs::path program = dir_ / "Quorvane-core-testhooks";
    // Both service URLs point at a closed local port over https, and the CA file holds text with
    // no certificate in it.
    auto with_bad_roots = [&](ProcessOptions opts) {
        const std::string closed = "https://127.0.0.1:" + std::to_string(qvtest::free_port());
        opts.env["QUORVANE_TEST_SE_URL"] = closed;
        opts.env["QUORVANE_TEST_TIPPLY_EMAIL_URL"] = closed;
        opts.env["QUORVANE_TEST_CA_FILE"] = (dir_ / "no-roots.pem").string();
        return opts;
    };

    // --status-credentials ends before any client is made, so the bad anchors leave it at status 0
    // with an empty stderr.
    auto command = qvtest::run_process(program, with_bad_roots(options({"--status-credentials"})));
    EXPECT_EQ(command.exit_code, 0);
    EXPECT_EQ(command.err, "");

    auto run = qvtest::run_process(program, with_bad_roots(runnable()));
    EXPECT_EQ(run.exit_code, 8);
    EXPECT_EQ(run.err,
              "Nie udało się przygotować weryfikatora TLS dla 127.0.0.1: błąd weryfikatora qv-cert-verifier: "
              "brak certyfikatów zaufanych\n");
    EXPECT_EQ(run.out.find("Dzięki"), std::string::npos);
    // The database line shows the run passed start-up before the verifier failed.
    EXPECT_NE(log_text().find(" INFO [Program] Inicjalizacja bazy danych i magazynu stanu...\n"), std::string::npos);

    // A config without [application] stops the run at status 2, even with the same bad anchors.
    qvtest::write_file(dir_ / "config.ini", "[tipply]\n");
    auto config_error = qvtest::run_process(program, with_bad_roots(options()));
    EXPECT_EQ(config_error.exit_code, 2);
    EXPECT_EQ(config_error.err, "Błąd konfiguracji: Brak sekcji [application] w pliku konfiguracji\n");
}

// Runs without the fixture, so there is no keyring check, no xdg folder and no private keyring.
TEST(StartupLogFolder, FolderThatCannotBeMadeIsReportedWithItsCause) {
    qvtest::TempDir dir;
    qvtest::install_programs(dir.path());
    // Without [application] the run ends with status 2 before any secret is read.
    qvtest::write_file(dir / "config.ini", "[tipply]\n");
    ProcessOptions opts;
    opts.clean_env = true;
    opts.env["HOME"] = dir.path().string();
    fs::path program = dir / "Quorvane-core";
    // Root ignores folder permissions. The folder becomes 0755 so that nobody can enter it and run
    // the program but cannot create logs/ in it, and the run is wrapped in setpriv.
    if (::geteuid() == 0) {
        // Root may write everywhere: run as nobody, who may run the program but
        // not write beside it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        opts.args = {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
        program = "/usr/bin/setpriv";
        // Same setpriv arguments with the program replaced by a shell test -x. If nobody cannot
        // reach and execute the binary from this folder, the test is skipped rather than failed.
        ProcessOptions probe = opts;
        probe.args.back() = "/bin/sh";
        probe.args.insert(probe.args.end(), {"-c", "test -x '" + (dir / "Quorvane-core").string() + "'"});
        if (qvtest::run_process(program, probe).exit_code != 0)
            GTEST_SKIP() << "setpriv cannot run the program as nobody from " << dir.path();
    } else {
        // 0500: the owner can list and enter the folder and run the program, but cannot create
        // logs/.
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    const auto r = qvtest::run_process(program, opts);
    // Write access is restored before any check, so even a failing check leaves the folder
    // writable again.
    fs::permissions(dir.path(), fs::perms::owner_all);

    // The logging failure does not end the run. Start-up continues to the config check, which ends
    // it with status 2, so stderr carries both lines in this order.
    EXPECT_EQ(r.exit_code, 2);
    // The folder's own failure, not the later "No such file or directory" of the file.
    EXPECT_EQ(r.err,
              "Couldn't create writer for logs: Permission denied\n"
              "Błąd konfiguracji: Brak sekcji [application] w pliku konfiguracji\n");
    EXPECT_FALSE(fs::exists(dir / "logs"));
}

}  // namespace
