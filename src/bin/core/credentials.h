// The console commands of the core: storing credentials from the command line,
// the status listing, the console set-up wizard and the dispatcher that picks one
// of them (or the browser-assisted login) from the parsed command line.
//
// Everything here runs on the main routine after the first start line and before
// the configuration is read, when no other task exists; console reads block it.
// Values of credentials are never logged and never printed (only the user's own
// typing, which the terminal may show for a --set-* argument).
#pragma once

#include <optional>
#include <string>

#include "bin/core/browser_login.h"
#include "bin/core/prompt.h"

namespace quorvane::config {
struct Args;
}

namespace quorvane::core {

// Exit statuses the dispatcher returns.
inline constexpr int kCommandDone = 0;        // a console command ran
inline constexpr int kStoreWriteFailed = 1;   // --set-token or --set-<x> could not store

// Runs the first console command that applies, in this order:
//   1. --set-token with exactly one key and one value (any other count is
//      ignored without a message): stores the value under the key, both exactly
//      as typed;
//   2. the six --set-<x> options in the order se_jwt_token, se_channel_id,
//      auth_token, cf_clearance, receiver_id, api_key (values trimmed, blank
//      ones skipped); they count only when at least one value was stored;
//   3. --status-credentials; 4. --login-alternative (browser_login with
//      `login_options`; on failure the two error lines); 5. --login (wizard).
// Returns none when no command applied (the start-up goes on), kCommandDone when
// one ran, kStoreWriteFailed after a failed store in step 1 or 2 (values stored
// before it stay stored): the caller then ends the process with that status at
// once, printing nothing more. `io.out` is flushed before returning.
std::optional<int> run_credential_commands(const config::Args& args, platform::SecretStore& store,
                                           const ConsoleIo& io = {},
                                           const BrowserLoginOptions& login_options =
                                               BrowserLoginOptions::from_environment());

// Prints "Stan zapisanych danych:" and one line per fixed key: "  [OK]   {key}:
// zapisano" when the stored text is not blank, else "  [BRAK] {key}: brak"
// (also for a failed read). Never prints a value; never fails.
void show_credential_status(platform::SecretStore& store, const ConsoleIo& io = {});

// The console wizard: title lines, opens the Tipply login page with
// open_in_browser, prompts for the six fixed keys in order, final line. Never
// fails; no answer is validated.
void run_setup_wizard(platform::SecretStore& store, const ConsoleIo& io = {});

// Starts `xdg-open url` (found on PATH, no shell) with the standard streams,
// environment and working directory inherited. Does not wait and reports no
// failure; the child is reaped in the background.
void open_in_browser(const std::string& url);

}  // namespace quorvane::core
