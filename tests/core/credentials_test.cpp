/*
 * Tests the credential commands in-process, against the in-memory store and file-backed console of
 * console_fixture.h instead of the system keyring. It covers which command run_credential_commands
 * picks from Args, how prompt_credential reads, trims and stores one line, and the order of
 * run_setup_wizard's six prompts. It also covers how open_in_browser hands over its address and
 * how a prompt on a pseudo-terminal switches echo off and back on. Tests that reach xdg-open
 * replace PATH for their scope through ScopedEnv, with either a recording stub or an empty
 * directory. Expected text is assembled from the small builders saved, prompt and the kWizard
 * constants.
 */
#include "bin/core/credentials.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "config/args.h"
#include "core/console_fixture.h"
#include "platform/secret_store.h"
#include "support/test_support.h"
#include "util/hidden.h"
#include "util/hidden_texts.h"

namespace {

using quorvane::config::Args;
using quorvane::core::BrowserLoginOptions;
using quorvane::core::ConsoleIo;
using quorvane::platform::SecretWriteResult;
using coretest::Entries;
using coretest::FakeConsole;
using coretest::MemoryStore;
using coretest::read_all;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Remembers the previous value, or that there was none, before overwriting it. That way the
    // destructor can restore either state.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // With no earlier value the variable is removed, not set to an empty string.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Keeps the caller's pointer and not a copy, so the name must outlive the object. Every use
    // here passes a string literal.
    const char* name_;
    std::optional<std::string> old_;
};

// A login that finds no browser anywhere and nothing on its attach port.
BrowserLoginOptions no_browser() {
    // Uses a port reported free, so nothing answers there. The executable setting, the PATH search
    // and the fallback locations are all emptied so no browser can be found. Dispatch then expects
    // the "Could not auto detect" failure.
    BrowserLoginOptions options;
    options.attach_port = static_cast<std::uint16_t>(qvtest::free_port());
    options.chrome.reset();
    options.path = "";
    options.fallback_locations.clear();
    return options;
}

// Holds the address the wizard passes to xdg-open. It is built with the same reveal_pieces call
// the code under test can use, so the two are compared as equal strings.
std::string login_page() { return quorvane::util::reveal_pieces(quorvane::util::kLoginPagePieces); }

const std::string kRestart = "Uruchom ponownie program bez flag, aby kontynuować.\n";

std::string saved(const std::string& key) { return "Zapisano pomyślnie " + key + " w bezpiecznym miejscu\n"; }

// Holds the text printed before an answer is read. The outcome line follows directly and begins
// with two spaces, e.g. prompt("Token") + "  -> Pominięto ...".
std::string prompt(const std::string& label) { return "Wprowadź " + label + " (naciśnij Enter, aby pominąć): "; }

const std::string kWizardHead =
    "=== Kreator konfiguracji ===\n"
    "Otwieram domyślną przeglądarkę do logowania w Tipply...\n"
    "Zaloguj się w przeglądarce, a następnie wklej poniżej uzyskane tokeny.\n\n"
    "Wprowadzone dane zostaną zapisane w bezpiecznym miejscu.\n\n";
const std::string kWizardTail = "Zakończono konfigurację. Uruchom ponownie program bez flag, aby kontynuować.\n";
const std::vector<std::pair<std::string, std::string>> kWizardPrompts = {
    {"se_jwt_token", "JWT Token StreamElements (se_jwt_token)"},
    {"se_channel_id", "Channel ID StreamElements (se_channel_id)"},
    {"auth_token", "Tipply auth_token (opcjonalny, do pobierania maili)"},
    {"cf_clearance", "Tipply cf_clearance (opcjonalny, do pobierania maili)"},
    {"receiver_id", "Tipply receiver_id (UUID)"},
    {"api_key", "Klucz API (opcjonalny)"},
};

// This is the full wizard output when every read hits end of input. Each of the six prompts ends
// in a skip line.
std::string skipped_wizard() {
    std::string out = kWizardHead;
    for (const auto& [key, label] : kWizardPrompts) out += prompt(label) + "  -> Pominięto " + key + "\n\n";
    return out + kWizardTail;
}

// Each case builds Args through args, starts the store from before, and rejects writes of the keys
// in failing. status is the value run_credential_commands must return, where nullopt means no
// command applied. attempts lists the keys passed to set() in order.
struct DispatchCase {
    const char* label;
    std::function<void(Args&)> args;
    Entries before;
    std::set<std::string> failing;
    std::optional<int> status;
    std::string out;
    std::string err;
    Entries after;
    std::vector<std::string> attempts;
};

TEST(CredentialCommands, DispatchRunsTheFirstCommandThatApplies) {
    const std::string listing_all_missing =
        "Stan zapisanych danych:\n"
        "  [BRAK] se_jwt_token: brak\n"
        "  [BRAK] se_channel_id: brak\n"
        "  [BRAK] auth_token: brak\n"
        "  [BRAK] cf_clearance: brak\n"
        "  [BRAK] receiver_id: brak\n"
        "  [BRAK] api_key: brak\n";
    // In these cases, a --set-token with four values does not count as given and falls through to
    // the next command. A blank or empty set option is no command. A stored value of only blanks
    // is listed as missing. A failing write stops later writes and returns 1.
    const std::vector<DispatchCase> cases = {
        {"no command", [](Args&) {}, {}, {}, std::nullopt, "", "", {}, {}},
        {"only start-up options", [](Args& a) {
             // These are start-up settings, not commands, so dispatch returns nullopt and prints
             // nothing.
             a.host = "0.0.0.0";
             a.port = 1;
             a.no_tray = true;
         },
         {}, {}, std::nullopt, "", "", {}, {}},
        {"set-token wins over set-se-jwt",
         [](Args& a) { a.set_token = std::vector<std::string>{"auth_token", "abc"}; a.set_se_jwt = "xyz"; },
         {}, {}, 0, saved("auth_token") + kRestart, "", {{"auth_token", "abc"}}, {"auth_token"}},
        {"set-token keeps key and value as typed",
         [](Args& a) { a.set_token = std::vector<std::string>{"se_jwt_token_Ala Kot", " v a l "}; },
         {}, {}, 0, saved("se_jwt_token_Ala Kot") + kRestart, "",
         {{"se_jwt_token_Ala Kot", " v a l "}}, {"se_jwt_token_Ala Kot"}},
        {"set-token given twice is ignored",
         [](Args& a) { a.set_token = std::vector<std::string>{"a", "b", "c", "d"}; },
         {}, {}, std::nullopt, "", "", {}, {}},
        {"set-token given twice falls through to set-se-jwt",
         [](Args& a) { a.set_token = std::vector<std::string>{"a", "b", "c", "d"}; a.set_se_jwt = "j"; },
         {}, {}, 0, saved("se_jwt_token") + kRestart, "", {{"se_jwt_token", "j"}}, {"se_jwt_token"}},
        {"set-token store failure shows the store's text",
         [](Args& a) { a.set_token = std::vector<std::string>{"auth_token", "abc"}; },
         {}, {"auth_token"}, 1, "", "Błąd zapisu danych auth_token: Key has been rejected\n", {}, {"auth_token"}},
        {"set options trimmed, stored in table order, one restart line",
         [](Args& a) {
             // api_key is given first here, yet it is saved after se_jwt_token and se_channel_id.
             a.set_api_key = "k";
             a.set_se_jwt = "  abc  ";
             // The no-break space, the ideographic space and CR LF are all trimmed, which leaves
             // "123".
             a.set_se_channelid = "\u00a0123\u3000\r\n";
         },
         {}, {}, 0, saved("se_jwt_token") + saved("se_channel_id") + saved("api_key") + kRestart, "",
         {{"se_jwt_token", "abc"}, {"se_channel_id", "123"}, {"api_key", "k"}},
         {"se_jwt_token", "se_channel_id", "api_key"}},
        {"blank set option alone is no command",
         [](Args& a) { a.set_receiver_id = "   "; }, {}, {}, std::nullopt, "", "", {}, {}},
        {"blank set option with status listing",
         [](Args& a) { a.set_receiver_id = "   "; a.status_credentials = true; },
         {}, {}, 0, listing_all_missing, "", {}, {}},
        {"status listing wins over login, values never shown",
         [](Args& a) { a.status_credentials = true; a.login = true; },
         {{"se_jwt_token", "SECRET-jwt"}, {"receiver_id", "SECRET-r"}, {"api_key", " \t "}}, {}, 0,
         "Stan zapisanych danych:\n"
         "  [OK]   se_jwt_token: zapisano\n"
         "  [BRAK] se_channel_id: brak\n"
         "  [BRAK] auth_token: brak\n"
         "  [BRAK] cf_clearance: brak\n"
         "  [OK]   receiver_id: zapisano\n"
         "  [BRAK] api_key: brak\n",
         "", {{"se_jwt_token", "SECRET-jwt"}, {"receiver_id", "SECRET-r"}, {"api_key", " \t "}}, {}},
        {"store failure at the third of four set options",
         [](Args& a) {
             // The failing third key is attempted, while the fourth is never tried.
             a.set_se_jwt = "a"; a.set_auth_token = "b"; a.set_receiver_id = "c"; a.set_api_key = "d";
         },
         {}, {"receiver_id"}, 1, saved("se_jwt_token") + saved("auth_token"), "Błąd zapisu danych receiver_id\n",
         {{"se_jwt_token", "a"}, {"auth_token", "b"}}, {"se_jwt_token", "auth_token", "receiver_id"}},
        {"browser login wins over the wizard; its failure is reported",
         [](Args& a) { a.login_alternative = true; a.login = true; a.set_api_key = ""; },
         {}, {}, 0,
         "=== Tipply Login (Chromium - widoczne okno) ===\n"
         "Nie wykryto przeglądarki z portem debugowania 9222.\n"
         "Uruchamiam nową instancję Chromium (widoczne okno, profil: ./moj_profil_sesji)...\n"
         "Użyj --login dla ręcznego wprowadzenia tokenów.\n",
         "Błąd logowania przez Chromium: Could not auto detect a chrome executable\n", {}, {}},
        {"wizard at end of input on a system without xdg-open",
         [](Args& a) { a.login = true; },
         {{"api_key", "old"}}, {}, 0, skipped_wizard(), "", {{"api_key", "old"}}, {}},
    };

    // For the whole loop, PATH names only an empty directory. Neither xdg-open nor a browser can
    // be found by name, which is why the wizard case expects no opener error on stderr.
    qvtest::TempDir empty_bin;
    ScopedEnv path("PATH", empty_bin.path().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Args args;
        c.args(args);
        MemoryStore store;
        store.entries = c.before;
        store.failing = c.failing;
        // Empty input means any prompt a case reaches reads end of input at once.
        FakeConsole console("");
        const auto status = quorvane::core::run_credential_commands(args, store, console.io(), no_browser());
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(console.out(), c.out);
        EXPECT_EQ(console.err(), c.err);
        EXPECT_EQ(store.entries, c.after);
        EXPECT_EQ(store.attempts, c.attempts);
    }
}

// stored is the entry for auth_token after the prompt. It starts as "old", so "old" means nothing
// was written.
struct PromptCase {
    const char* label;
    std::string input;
    std::set<std::string> failing;
    std::string out;  // after the prompt text
    std::string err;
    std::optional<std::string> stored;
};

TEST(CredentialCommands, PromptReadsTrimsAndStoresOneLine) {
    // In these cases, input that is not valid UTF-8 prints nothing after the prompt and stores
    // nothing. A refused write prints a short error on stderr without the store's text, unlike
    // --set-token.
    const std::vector<PromptCase> cases = {
        {"plain line", "abc\n", {}, "  -> Zapisano pomyślnie auth_token\n\n", "", "abc"},
        {"CRLF and blanks", "  abc \r\n", {}, "  -> Zapisano pomyślnie auth_token\n\n", "", "abc"},
        {"Unicode white space", "\u2003a b\u00a0\n", {}, "  -> Zapisano pomyślnie auth_token\n\n", "", "a b"},
        {"last line without a line end", "xyz", {}, "  -> Zapisano pomyślnie auth_token\n\n", "", "xyz"},
        {"empty line keeps the old entry", "\n", {}, "  -> Pominięto auth_token\n\n", "", "old"},
        {"blank CRLF line", " \t\r\n", {}, "  -> Pominięto auth_token\n\n", "", "old"},
        {"end of input", "", {}, "  -> Pominięto auth_token\n\n", "", "old"},
        {"invalid UTF-8 is silent", "\xff\xfe abc\n", {}, "", "", "old"},
        {"overlong UTF-8 is silent", "\xc0\xaf\n", {}, "", "", "old"},
        {"store failure hides the store's text", "abc\n", {"auth_token"}, "", "  -> Błąd zapisu auth_token\n",
         "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryStore store;
        store.entries = {{"auth_token", "old"}};
        store.failing = c.failing;
        FakeConsole console(c.input);
        quorvane::core::prompt_credential("auth_token", "Tipply auth_token (localStorage)", store, console.io());
        EXPECT_EQ(console.out(), prompt("Tipply auth_token (localStorage)") + c.out);
        EXPECT_EQ(console.err(), c.err);
        // MemoryStore::get answers only for kSecretService, so these expectations hold only if the
        // literal service name equals it.
        EXPECT_EQ(store.get("Quorvane", "auth_token"), c.stored);
    }
}

// A fake xdg-open that writes its argument count and arguments to `record`.
std::filesystem::path install_fake_opener(const qvtest::TempDir& dir, const std::filesystem::path& record) {
    // The script writes "$#" and then each argument on its own line to a .tmp file, then renames
    // it into place. A caller polling for the record file therefore never reads a partly written
    // one.
    const auto script = dir / "xdg-open";
    qvtest::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                   record.string() + ".tmp' '" + record.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// The six prompts are traced as follows. "jwt\r\n" saves jwt. The empty line skips the channel. "
// tok  " is trimmed to tok. The non-UTF-8 cf_clearance prints nothing, so the receiver prompt
// follows right after it. "rid" has no line end and is still saved. End of input skips api_key.
TEST(CredentialCommands, WizardOpensLoginPageAndAsksSixPromptsInOrder) {
    qvtest::TempDir dir;
    const auto record = dir / "opened";
    install_fake_opener(dir, record);
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

    MemoryStore store;
    store.entries = {{"cf_clearance", "old-cf"}};
    // jwt with CRLF, channel skipped, auth token trimmed, cf_clearance not UTF-8
    // (silent, old value stays), receiver id without a line end, api key at end of input.
    FakeConsole console("jwt\r\n\n  tok  \n\xff\n" "rid");
    quorvane::core::run_setup_wizard(store, console.io());

    const std::string expected = kWizardHead +                                                   //
                                 prompt(kWizardPrompts[0].second) + "  -> Zapisano pomyślnie se_jwt_token\n\n" +
                                 prompt(kWizardPrompts[1].second) + "  -> Pominięto se_channel_id\n\n" +
                                 prompt(kWizardPrompts[2].second) + "  -> Zapisano pomyślnie auth_token\n\n" +
                                 prompt(kWizardPrompts[3].second) +                              //
                                 prompt(kWizardPrompts[4].second) + "  -> Zapisano pomyślnie receiver_id\n\n" +
                                 prompt(kWizardPrompts[5].second) + "  -> Pominięto api_key\n\n" + kWizardTail;
    EXPECT_EQ(console.out(), expected);
    EXPECT_EQ(console.err(), "");
    EXPECT_EQ(store.entries, (Entries{{"se_jwt_token", "jwt"},
                                      {"auth_token", "tok"},
                                      {"cf_clearance", "old-cf"},
                                      {"receiver_id", "rid"}}));

    ASSERT_TRUE(qvtest::wait_until([&] { return std::filesystem::exists(record); }, std::chrono::seconds(10)));
    // The record shows the opener got exactly one argument, the login page address.
    EXPECT_EQ(qvtest::read_file(record), "1\n" + login_page() + "\n");
    EXPECT_EQ(login_page().rfind("https://", 0), 0u) << "the login page is an https address";
}

TEST(CredentialCommands, OpenInBrowserPassesTheAddressAsOneArgumentWithoutAShell) {
    qvtest::TempDir dir;
    const auto record = dir / "opened";
    install_fake_opener(dir, record);
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    // The address holds a space, quotes, backticks and a $(touch ...) substitution. A shell
    // reading it would split it or run the touch.
    const std::string url = "https://example.test/a b?x=1&y=$(touch " + (dir / "pwned").string() + ");'q'`id`";
    quorvane::core::open_in_browser(url);
    ASSERT_TRUE(qvtest::wait_until([&] { return std::filesystem::exists(record); }, std::chrono::seconds(10)));
    // One argument equal to the whole address means it reached xdg-open unchanged. The missing
    // file at 589 shows the substitution never ran.
    EXPECT_EQ(qvtest::read_file(record), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// Reads the terminal attributes and tests the ECHO bit of c_lflag. The tests read them through the
// master side to observe what the prompt set on the slave.
bool echo_is_on(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    return (t.c_lflag & ECHO) != 0;
}

// O_NONBLOCK makes read return -1 once the buffer is empty instead of waiting for more output.
// Either -1 or 0 ends the loop.
std::string drain_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// The prompt runs in a thread on the slave side. The main thread types only after echo is seen
// off, because text written earlier would be echoed back. The 13 bytes are the 12 characters of
// "s3cret-value" plus the newline.
TEST(CredentialCommands, PromptOnATerminalTypesWithoutEchoAndEndsTheLine) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(echo_is_on(slave));
    std::FILE* in = fdopen(slave, "r");
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    MemoryStore store;

    std::thread user([&] { quorvane::core::prompt_credential("auth_token", "Token", store, ConsoleIo{in, out, err}); });
    // Echo turning off is the signal that the prompt is now waiting for input.
    ASSERT_TRUE(qvtest::wait_until([&] { return !echo_is_on(master); }, std::chrono::seconds(10)));
    ASSERT_EQ(write(master, "s3cret-value\n", 13), 13);
    user.join();

    EXPECT_TRUE(echo_is_on(master)) << "echo is back on after the prompt";
    // Nothing the terminal sent back contains the typed secret.
    EXPECT_EQ(drain_nonblocking(master).find("s3cret"), std::string::npos) << "the terminal showed the secret";
    // With echo off the user's Enter is not shown, so the expected output has a line end right
    // after the prompt, before the outcome line.
    EXPECT_EQ(read_all(out), prompt("Token") + "\n  -> Zapisano pomyślnie auth_token\n\n");
    EXPECT_EQ(store.get("Quorvane", "auth_token"), "s3cret-value");
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    close(master);
}

// A forked child blocks in the prompt and is killed with SIGTERM. The parent then checks that echo
// came back on and that the child still died from that signal rather than exiting normally.
TEST(CredentialCommands, InterruptedPromptGivesTheTerminalItsEchoBack) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child keeps only the slave side, so the master is held by the parent alone.
        close(master);
        std::FILE* in = fdopen(slave, "r");
        std::FILE* sink = std::fopen("/dev/null", "w");
        MemoryStore store;
        quorvane::core::prompt_credential("auth_token", "Token", store, ConsoleIo{in, sink, sink});
        // _exit ends the forked copy without running exit handlers or flushing stdio buffers
        // inherited from the test process.
        _exit(0);
    }
    ASSERT_TRUE(qvtest::wait_until([&] { return !echo_is_on(master); }, std::chrono::seconds(10)));
    // This signal is sent only after echo is seen off, so it arrives while the prompt has echo
    // disabled.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the signal still ends the process";
    EXPECT_TRUE(echo_is_on(master));
    close(slave);
    close(master);
}

}  // namespace
