// The console commands run as the real program. Each run is a shell under
// `unshare -U -r`, so the commands of one case share a fresh, private user
// keyring and the real user's credentials are never seen or changed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStarting = "[Quorvane] Starting v1.0.0\n";

// Opens a TCP socket and tries to connect to port 9222 on the loopback address. A successful
// connect means some process already accepts connections there. The browser-login tests skip in
// that case, because their expected output begins with the command finding nothing on that port.
bool something_listens_on_9222() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(9222);
    // A refused or failed connect returns -1, so only an accepting listener gives true. The
    // descriptor is closed on both paths.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return connected;
}

// Each test gets a fresh temporary directory with the programs installed and an empty bin/
// directory. All of a test's commands run through run(), inside one shell, so they see the same
// private keyring.
class CredentialProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every run() asks for a private keyring, so without unshare no case here could run apart
        // from the user's real credentials.
        if (!qvtest::private_keyring_available()) GTEST_SKIP() << "unshare -U -r is not available here";
        qvtest::install_programs(dir_.path());
        // bin/ starts empty and is the first PATH entry, so a test can drop a stub such as
        // xdg-open there and it shadows any system copy.
        fs::create_directories(dir_ / "bin");
    }

    // Runs `script` with sh; "$0" is the core. PATH holds only our bin/ and the system's.
    qvtest::ProcessResult run(const std::string& script, std::optional<std::string> input = std::nullopt) {
        qvtest::ProcessOptions opts;
        // With sh -c, the argument after the script becomes $0, which is why the scripts call "$0"
        // to run the installed core.
        opts.args = {"-c", script, (dir_ / "Quorvane-core").string()};
        // Only the variables set below reach the shell. HOME points at the temporary directory, so
        // anything the program writes under home stays inside it.
        opts.clean_env = true;
        opts.private_keyring = true;
        opts.env["HOME"] = dir_.path().string();
        opts.env["PATH"] = (dir_ / "bin").string() + ":/usr/bin:/bin";
        // CHROME is removed so a browser path from the caller's environment cannot reach the
        // command. The browser test sets it inside its own script instead.
        opts.unset_env = {"CHROME"};
        opts.stdin_data = std::move(input);
        opts.cwd = dir_.path();
        // Stops a hung command, such as one waiting on a browser or on input, from blocking the
        // suite.
        opts.timeout = 60s;
        return qvtest::run_process("/bin/sh", opts);
    }

    qvtest::TempDir dir_;
};

// --status-credentials when only the StreamElements token is stored.
constexpr const char* kOnlyJwtStored =
    "Stan zapisanych danych:\n"
    "  [OK]   se_jwt_token: zapisano\n"
    "  [BRAK] se_channel_id: brak\n"
    "  [BRAK] auth_token: brak\n"
    "  [BRAK] cf_clearance: brak\n"
    "  [BRAK] receiver_id: brak\n"
    "  [BRAK] api_key: brak\n";

// One shell runs a set command and then the listing. The command line gives api_key first, yet
// se_jwt_token is saved first, so saves follow a fixed key order. The value '  abc  ' is trimmed,
// and the blank receiver id produces no save line and no entry.
TEST_F(CredentialProcessTest, SetOptionsStoreTrimmedValuesThatTheListingShows) {
    // Each command is followed by echo "rc=$?", so its exit status appears in stdout right where
    // it ended.
    const auto r = run("\"$0\" --set-api-key k --set-se-jwt '  abc  ' --set-receiver-id '   '; echo \"rc=$?\"; "
                       "\"$0\" --status-credentials; echo \"rc=$?\"");
    EXPECT_EQ(r.out, std::string(kStarting) +
                         "Zapisano pomyślnie se_jwt_token w bezpiecznym miejscu\n"
                         "Zapisano pomyślnie api_key w bezpiecznym miejscu\n"
                         "Uruchom ponownie program bez flag, aby kontynuować.\n"
                         "rc=0\n" +
                         kStarting +
                         "Stan zapisanych danych:\n"
                         "  [OK]   se_jwt_token: zapisano\n"
                         "  [BRAK] se_channel_id: brak\n"
                         "  [BRAK] auth_token: brak\n"
                         "  [BRAK] cf_clearance: brak\n"
                         "  [BRAK] receiver_id: brak\n"
                         "  [OK]   api_key: zapisano\n"
                         "rc=0\n");
    EXPECT_EQ(r.err, "");
    // The set and status commands run with the temporary directory as both HOME and cwd. No
    // config.ini appearing there shows they did not create one.
    EXPECT_FALSE(fs::exists(dir_ / "config.ini")) << "a console command reads no configuration";
}

TEST_F(CredentialProcessTest, StoreRefusalInTheMiddleEndsWithStatusOne) {
    // The kernel refuses values over 32 767 bytes: the second of three options fails.
    const std::string huge(40000, 'x');
    // The huge value is passed unquoted but contains no blanks, so it stays one argument. The
    // expected output shows the first value stays stored, the third is never written (api_key is
    // still missing), and the status is 1. This error line carries no store text.
    const auto r = run("\"$0\" --set-se-jwt a --set-auth-token " + huge +
                       " --set-api-key k; echo \"rc=$?\"; \"$0\" --status-credentials");
    EXPECT_EQ(r.err, "Błąd zapisu danych auth_token\n");
    EXPECT_EQ(r.out, std::string(kStarting) +
                         "Zapisano pomyślnie se_jwt_token w bezpiecznym miejscu\n"
                         "rc=1\n" +
                         kStarting +
                         kOnlyJwtStored);
}

// Unlike the set options, a refused --set-token write adds ": " and the store's own message after
// the key.
TEST_F(CredentialProcessTest, SetTokenReportsTheStoresOwnText) {
    // The kernel refuses an empty value.
    const auto r = run("\"$0\" --set-token auth_token ''");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kStarting);
    const std::string prefix = "Błąd zapisu danych auth_token: ";
    // rfind(prefix, 0) == 0 is a starts-with test on stderr.
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    // The prefix plus the trailing newline must be exceeded, so at least one character of store
    // text is present.
    EXPECT_GT(r.err.size(), prefix.size() + 1) << "the store's text follows";
}

TEST_F(CredentialProcessTest, WizardOpensThePageAndStoresTheAnswers) {
    // The stub writes each argument it gets on its own line to the file "opened". Setting
    // owner_all makes it executable, so it is found through bin/ first on PATH.
    qvtest::write_file(dir_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "opened").string() + "'\n");
    fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
    // The input is traced through the prompts as follows. "jwt" and "chan" are saved. Two empty
    // lines skip auth_token and cf_clearance. "rid" goes to receiver_id. End of input then skips
    // api_key.
    const auto r = run("\"$0\" --login; echo \"rc=$?\"; \"$0\" --status-credentials", "jwt\nchan\n\n\nrid\n");
    const std::string expected_wizard =
        "=== Kreator konfiguracji ===\n"
        "Otwieram domyślną przeglądarkę do logowania w Tipply...\n"
        "Zaloguj się w przeglądarce, a następnie wklej poniżej uzyskane tokeny.\n\n"
        "Wprowadzone dane zostaną zapisane w bezpiecznym miejscu.\n\n"
        "Wprowadź JWT Token StreamElements (se_jwt_token) (naciśnij Enter, aby pominąć):   -> Zapisano pomyślnie se_jwt_token\n\n"
        "Wprowadź Channel ID StreamElements (se_channel_id) (naciśnij Enter, aby pominąć):   -> Zapisano pomyślnie se_channel_id\n\n"
        "Wprowadź Tipply auth_token (opcjonalny, do pobierania maili) (naciśnij Enter, aby pominąć):   -> Pominięto auth_token\n\n"
        "Wprowadź Tipply cf_clearance (opcjonalny, do pobierania maili) (naciśnij Enter, aby pominąć):   -> Pominięto cf_clearance\n\n"
        "Wprowadź Tipply receiver_id (UUID) (naciśnij Enter, aby pominąć):   -> Zapisano pomyślnie receiver_id\n\n"
        "Wprowadź Klucz API (opcjonalny) (naciśnij Enter, aby pominąć):   -> Pominięto api_key\n\n"
        "Zakończono konfigurację. Uruchom ponownie program bez flag, aby kontynuować.\n";
    EXPECT_EQ(r.out, std::string(kStarting) + expected_wizard + "rc=0\n" + kStarting +
                         "Stan zapisanych danych:\n"
                         "  [OK]   se_jwt_token: zapisano\n"
                         "  [OK]   se_channel_id: zapisano\n"
                         "  [BRAK] auth_token: brak\n"
                         "  [BRAK] cf_clearance: brak\n"
                         "  [OK]   receiver_id: zapisano\n"
                         "  [BRAK] api_key: brak\n");
    EXPECT_EQ(r.err, "");
    // The opener may still be running when the wizard returns, so the test polls for up to 10
    // seconds instead of reading the file at once.
    ASSERT_TRUE(qvtest::wait_until([&] { return fs::exists(dir_ / "opened"); }, 10s));
    EXPECT_EQ(qvtest::read_file(dir_ / "opened").rfind("https://", 0), 0u);
}

// The first command stores se_jwt_token. The final listing still shows it, which proves that
// skipped prompts do not erase existing entries. This stub xdg-open records nothing and just
// succeeds.
TEST_F(CredentialProcessTest, WizardWithStandardInputClosedSkipsEveryPrompt) {
    qvtest::write_file(dir_ / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
    // "<&-" closes the descriptor instead of giving an empty input: every read fails.
    const auto r = run("\"$0\" --set-se-jwt kept; \"$0\" --login <&-; echo \"rc=$?\"; \"$0\" --status-credentials");
    std::string skipped;
    // Builds the six prompt-and-skip blocks in the order the wizard asks them.
    for (const auto& [key, label] : std::initializer_list<std::pair<const char*, const char*>>{
             {"se_jwt_token", "JWT Token StreamElements (se_jwt_token)"},
             {"se_channel_id", "Channel ID StreamElements (se_channel_id)"},
             {"auth_token", "Tipply auth_token (opcjonalny, do pobierania maili)"},
             {"cf_clearance", "Tipply cf_clearance (opcjonalny, do pobierania maili)"},
             {"receiver_id", "Tipply receiver_id (UUID)"},
             {"api_key", "Klucz API (opcjonalny)"}}) {
        skipped += std::string("Wprowadź ") + label + " (naciśnij Enter, aby pominąć):   -> Pominięto " + key + "\n\n";
    }
    EXPECT_EQ(r.out, std::string(kStarting) + "Zapisano pomyślnie se_jwt_token w bezpiecznym miejscu\n" +
                         "Uruchom ponownie program bez flag, aby kontynuować.\n" + kStarting +
                         "=== Kreator konfiguracji ===\n"
                         "Otwieram domyślną przeglądarkę do logowania w Tipply...\n"
                         "Zaloguj się w przeglądarce, a następnie wklej poniżej uzyskane tokeny.\n\n"
                         "Wprowadzone dane zostaną zapisane w bezpiecznym miejscu.\n\n" +
                         skipped + "Zakończono konfigurację. Uruchom ponownie program bez flag, aby kontynuować.\n" +
                         "rc=0\n" + kStarting +
                         kOnlyJwtStored);
    EXPECT_EQ(r.err, "");
}

TEST_F(CredentialProcessTest, BrowserLoginWithoutABrowserEndsWithStatusZero) {
    // These skips guard the expected "no browser detected" output. A listener on the port, or a
    // browser installed in the listed /opt paths, could be found despite the reduced PATH.
    if (something_listens_on_9222()) GTEST_SKIP() << "a browser listens on 127.0.0.1:9222";
    if (fs::exists("/opt/chromium.org/chromium") || fs::exists("/opt/google/chrome"))
        GTEST_SKIP() << "a browser is installed under /opt";
    // PATH holds only an empty directory: no browser name is found.
    const auto r = run("PATH='" + (dir_ / "bin").string() + "' exec \"$0\" --login-alternative --login", "a\nb\n");
    // The failed browser launch is reported on stderr, but the command still ends with status 0.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(kStarting) +
                         "=== Tipply Login (Chromium - widoczne okno) ===\n"
                         "Nie wykryto przeglądarki z portem debugowania 9222.\n"
                         "Uruchamiam nową instancję Chromium (widoczne okno, profil: ./moj_profil_sesji)...\n"
                         "Użyj --login dla ręcznego wprowadzenia tokenów.\n");
    EXPECT_EQ(r.err, "Błąd logowania przez Chromium: Could not auto detect a chrome executable\n");
}

TEST_F(CredentialProcessTest, BrowserLoginThroughChromeStoresTheAnswers) {
    if (something_listens_on_9222()) GTEST_SKIP() << "a browser listens on 127.0.0.1:9222";
    // The wrapper stands in for the browser. It runs fake_devtools.js under node with
    // FAKE_MODE=normal and forwards every argument the login passes to the browser.
    const auto wrapper = dir_ / "browser.sh";
    qvtest::write_file(wrapper, "#!/bin/sh\nFAKE_MODE=normal NODE_PATH='" +
                                    (qvtest::peers_dir() / "node_modules").string() + "' exec /usr/bin/node '" +
                                    (qvtest::source_dir() / "tests/fixtures/login/fake_devtools.js").string() +
                                    "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    // CHROME is set only for this command and points the login at the wrapper. The input saves
    // "cf", skips auth_token with an empty line, saves "rid", and reaches end of input at api_key.
    const auto r = run("CHROME='" + wrapper.string() + "' \"$0\" --login-alternative; echo \"rc=$?\"; "
                       "\"$0\" --status-credentials",
                       "cf\n\nrid\n");
    // This login asks four prompts, cf_clearance before auth_token, with no se_* prompts and with
    // labels that differ from the wizard's. Only the two answered keys show as saved.
    EXPECT_EQ(r.out, std::string(kStarting) +
                         "=== Tipply Login (Chromium - widoczne okno) ===\n"
                         "Nie wykryto przeglądarki z portem debugowania 9222.\n"
                         "Uruchamiam nową instancję Chromium (widoczne okno, profil: ./moj_profil_sesji)...\n"
                         "Otworzono stronę logowania Tipply w oknie Chromium.\n"
                         "Zaloguj się w oknie przeglądarki, a następnie wklej poniżej uzyskane tokeny.\n\n"
                         "Wprowadź Tipply cf_clearance (cookie/localStorage) (naciśnij Enter, aby pominąć):   -> Zapisano pomyślnie cf_clearance\n\n"
                         "Wprowadź Tipply auth_token (localStorage) (naciśnij Enter, aby pominąć):   -> Pominięto auth_token\n\n"
                         "Wprowadź Tipply receiver_id (UUID) (naciśnij Enter, aby pominąć):   -> Zapisano pomyślnie receiver_id\n\n"
                         "Wprowadź Klucz API (opcjonalny) (naciśnij Enter, aby pominąć):   -> Pominięto api_key\n\n"
                         "Zakończono konfigurację. Możesz zamknąć przeglądarkę i uruchomić ponownie program bez flag.\n"
                         "rc=0\n" +
                         kStarting +
                         "Stan zapisanych danych:\n"
                         "  [BRAK] se_jwt_token: brak\n"
                         "  [BRAK] se_channel_id: brak\n"
                         "  [BRAK] auth_token: brak\n"
                         "  [OK]   cf_clearance: zapisano\n"
                         "  [OK]   receiver_id: zapisano\n"
                         "  [BRAK] api_key: brak\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
