/*
 * Runs the console credential commands: dispatch checks the parsed command line in a fixed order
 * and runs at most one of the store, status, browser-login or wizard paths. Each path writes
 * through the ConsoleIo streams and the SecretStore. Success lines go to out; error lines go to
 * err only after out is flushed. The wizard starts xdg-open, then hands each of its six keys to
 * prompt_credential.
 */
#include "bin/core/credentials.h"

#include <array>
#include <string_view>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include <fmt/core.h>

#include "config/args.h"
#include "platform/secret_store.h"
#include "util/hidden.h"
#include "util/hidden_texts.h"
#include "util/text.h"

// Declared so that posix_spawnp can pass this process's environment to the spawned opener.
extern char** environ;

namespace quorvane::core {
namespace {

// The six fixed credential keys, in the order of the listing.
constexpr std::array<std::string_view, 6> kCredentialKeys = {
    "se_jwt_token", "se_channel_id", "auth_token", "cf_clearance", "receiver_id", "api_key"};

// Pairs a storage key with the label shown in its prompt. kWizardPrompts, kCredentialKeys and the
// rows in store_single_options list the same six keys in the same order, so a new key belongs in
// all three.
struct WizardPrompt {
    std::string_view key;
    std::string_view label;
};

constexpr std::array<WizardPrompt, 6> kWizardPrompts = {{
    {"se_jwt_token", "JWT Token StreamElements (se_jwt_token)"},
    {"se_channel_id", "Channel ID StreamElements (se_channel_id)"},
    {"auth_token", "Tipply auth_token (opcjonalny, do pobierania maili)"},
    {"cf_clearance", "Tipply cf_clearance (opcjonalny, do pobierania maili)"},
    {"receiver_id", "Tipply receiver_id (UUID)"},
    {"api_key", "Klucz API (opcjonalny)"},
}};

constexpr std::string_view kRestartLine = "Uruchom ponownie program bez flag, aby kontynuować.";

// Writes one line on the error stream after what stdout holds, so that a
// terminal shows both in the order they were written.
template <typename... T>
void print_error_line(const ConsoleIo& io, fmt::format_string<T...> format, T&&... args) {
    std::fflush(io.out);
    fmt::print(io.err, format, std::forward<T>(args)...);
    std::fputc('\n', io.err);
    std::fflush(io.err);
}

// --set-token KLUCZ WARTOŚĆ: key and value exactly as typed.
int store_token_pair(const std::string& key, const std::string& value, platform::SecretStore& store,
                     const ConsoleIo& io) {
    // The result tests false on failure and carries an error text, which this path prints after
    // the key.
    const auto written = store.set(key, value);
    if (!written) {
        print_error_line(io, "Błąd zapisu danych {}: {}", key, written.error());
        return kStoreWriteFailed;
    }
    fmt::print(io.out, "Zapisano pomyślnie {} w bezpiecznym miejscu\n{}\n", key, kRestartLine);
    return kCommandDone;
}

// The six --set-<x> options. None when no value was stored.
std::optional<int> store_single_options(const config::Args& args, platform::SecretStore& store,
                                        const ConsoleIo& io) {
    // Pointers into args avoid copying the optional strings; the row order sets the order in which
    // values are stored and reported.
    const std::array<std::pair<const std::optional<std::string>*, std::string_view>, 6> rows = {{
        {&args.set_se_jwt, "se_jwt_token"},
        {&args.set_se_channelid, "se_channel_id"},
        {&args.set_auth_token, "auth_token"},
        {&args.set_cf_clearance, "cf_clearance"},
        {&args.set_receiver_id, "receiver_id"},
        {&args.set_api_key, "api_key"},
    }};
    bool stored_any = false;
    for (const auto& [field, key] : rows) {
        if (!field->has_value()) continue;
        const std::string_view value = util::trim_white_space(**field);
        // A value of only white space is skipped without a message: --set-api-key "  " trims to
        // empty and stores nothing.
        if (value.empty()) continue;
        if (!store.set(key, value)) {
            // The store's own text is not shown here, only with --set-token.
            print_error_line(io, "Błąd zapisu danych {}", key);
            return kStoreWriteFailed;
        }
        fmt::print(io.out, "Zapisano pomyślnie {} w bezpiecznym miejscu\n", key);
        stored_any = true;
    }
    // When nothing was stored, none lets dispatch try the later commands, so --set-api-key ""
    // --status-credentials still prints the listing.
    if (!stored_any) return std::nullopt;
    fmt::print(io.out, "{}\n", kRestartLine);
    return kCommandDone;
}

std::optional<int> dispatch(const config::Args& args, platform::SecretStore& store, const ConsoleIo& io,
                            const BrowserLoginOptions& login_options) {
    // This is checked first, so a valid --set-token pair wins over any --set-<x> option given with
    // it, and that option is not stored.
    if (args.set_token && args.set_token->size() == 2)
        return store_token_pair((*args.set_token)[0], (*args.set_token)[1], store, io);
    if (auto status = store_single_options(args, store, io)) return status;
    if (args.status_credentials) {
        show_credential_status(store, io);
        return kCommandDone;
    }
    if (args.login_alternative) {
        // A failed login still yields kCommandDone, so the process exits with status 0 after the
        // two lines.
        if (auto error = browser_login(store, io, login_options)) {
            print_error_line(io, "Błąd logowania przez Chromium: {}", error->message);
            fmt::print(io.out, "Użyj --login dla ręcznego wprowadzenia tokenów.\n");
        }
        return kCommandDone;
    }
    if (args.login) {
        run_setup_wizard(store, io);
        return kCommandDone;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> run_credential_commands(const config::Args& args, platform::SecretStore& store,
                                           const ConsoleIo& io, const BrowserLoginOptions& login_options) {
    // A single flush here covers every branch of dispatch, including the ones that print and
    // return at once.
    const auto status = dispatch(args, store, io, login_options);
    std::fflush(io.out);
    return status;
}

void show_credential_status(platform::SecretStore& store, const ConsoleIo& io) {
    fmt::print(io.out, "Stan zapisanych danych:\n");
    for (const std::string_view key : kCredentialKeys) {
        // The read must succeed and its trimmed text must be non-empty, so a stored value of only
        // white space is listed as missing.
        const auto value = store.get(platform::kSecretService, key);
        if (value && !util::trim_white_space(*value).empty())
            fmt::print(io.out, "  [OK]   {}: zapisano\n", key);
        else
            fmt::print(io.out, "  [BRAK] {}: brak\n", key);
    }
    std::fflush(io.out);
}

void run_setup_wizard(platform::SecretStore& store, const ConsoleIo& io) {
    fmt::print(io.out, "=== Kreator konfiguracji ===\n");
    fmt::print(io.out, "Otwieram domyślną przeglądarkę do logowania w Tipply...\n");
    std::fflush(io.out);
    // The address comes from util::reveal_pieces. Whether the opener started is not known here, so
    // the prompts follow either way.
    open_in_browser(util::reveal_pieces(util::kLoginPagePieces));
    fmt::print(io.out, "Zaloguj się w przeglądarce, a następnie wklej poniżej uzyskane tokeny.\n\n");
    fmt::print(io.out, "Wprowadzone dane zostaną zapisane w bezpiecznym miejscu.\n\n");
    // The prompts are independent: a skipped, unreadable or unstored answer does not stop the
    // later keys.
    for (const auto& prompt : kWizardPrompts) prompt_credential(prompt.key, prompt.label, store, io);
    fmt::print(io.out, "Zakończono konfigurację. Uruchom ponownie program bez flag, aby kontynuować.\n");
    std::fflush(io.out);
}

void open_in_browser(const std::string& url) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    // Only the standard streams are handed on.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // argv needs non-const char*, so the name and URL are copied into local strings that outlive
    // the posix_spawnp call.
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // A nonzero rc means no child was created, so there is nothing to reap.
    if (rc != 0) return;
    // Nobody waits for the opener; reap it in the background so it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        // Retries only when a signal interrupts the wait; the child's exit or any other failure
        // ends the thread, and the exit status is discarded.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace quorvane::core
