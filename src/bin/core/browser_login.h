// The browser-assisted login (--login-alternative).
//
// Shows Tipply's login page in a Chromium-family browser driven over the Chrome
// DevTools protocol, then asks for the Tipply credentials on the console (the
// same prompt as the wizard) and stores each answer. Nothing is read from the
// page: the user copies the values from the browser.
//
// The browser is either one already listening on 127.0.0.1:9222 (attached, never
// killed, only asked to close at the end) or one this login starts: a visible
// window, DevTools port 0, profile "./moj_profil_sesji" in the working directory.
// A started browser:
//   - gets /dev/null as stdin and stdout; its stderr is drained for the whole
//     login (Chromium writes a lot there and would block on a full pipe);
//   - runs in a process group of its own, so that killing it also ends the
//     helper processes it started;
//   - is killed (SIGKILL to its group) and reaped on any failure after it was
//     spawned; after Browser.close it gets up to `exit_limit` to exit on its own.
// The DevTools address of an attached browser (webSocketDebuggerUrl) is accepted
// only as ws:// to 127.0.0.1, localhost or [::1].
//
// Runs on the calling thread (the main routine, before any task exists), which
// blocks in the console prompts; the DevTools connection is serviced by a thread
// of the login's own, started and joined inside browser_login.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/core/prompt.h"

namespace quorvane::core {

// Where the login looks for a browser and how long it waits. The program uses
// BrowserLoginOptions::from_environment(); tests shorten the limits and point the
// search at their own fakes.
struct BrowserLoginOptions {
    // Port of the DevTools endpoint on 127.0.0.1 that is tried first.
    std::uint16_t attach_port = 9222;
    // Value of the CHROME variable; none when unset.
    std::optional<std::string> chrome;
    // Value of the PATH variable; none when unset.
    std::optional<std::string> path;
    // Install locations tried last; the first that exists is taken as the
    // executable unchanged (starting a directory fails, which is the login's error).
    std::vector<std::filesystem::path> fallback_locations{"/opt/chromium.org/chromium",
                                                          "/opt/google/chrome"};
    // Whole attach step: version request and WebSocket handshake.
    std::chrono::milliseconds attach_limit{5000};
    // Wait for a started browser to print its DevTools address.
    std::chrono::milliseconds address_limit{20000};
    // Wait for the browser's answer to each DevTools command (and for the
    // WebSocket handshake with a started browser).
    std::chrono::milliseconds command_limit{30000};
    // Wait for a started browser to exit after Browser.close before it is killed.
    std::chrono::milliseconds exit_limit{5000};

    // CHROME and PATH from the process environment, the fixed values above.
    static BrowserLoginOptions from_environment();
};

// Why the login failed. `message` is the text shown after
// "Błąd logowania przez Chromium: "; it never holds a credential.
struct BrowserLoginError {
    std::string message;
};

// Runs the whole login: title line, attach or start, open the login page, the
// four prompts (cf_clearance, auth_token, receiver_id, api_key), the final line,
// Browser.close. Returns none on success. Answers stored by the prompts stay
// stored whatever happens afterwards. Writes only the login's own lines; the two
// error lines are the caller's.
std::optional<BrowserLoginError> browser_login(platform::SecretStore& store,
                                               const ConsoleIo& io = {},
                                               const BrowserLoginOptions& options =
                                                   BrowserLoginOptions::from_environment());

// The browser executable the login would start: CHROME when it names an existing
// path; else the first of chrome, chrome-browser, google-chrome-stable, chromium,
// chromium-browser, msedge, microsoft-edge, microsoft-edge-stable that is an
// executable file in a directory of PATH; else the first existing fallback
// location. None when nothing is found.
std::optional<std::filesystem::path> find_browser_executable(const BrowserLoginOptions& options);

// True when `url` is a ws:// address whose host is 127.0.0.1, localhost or [::1]
// (no user information). The only form of webSocketDebuggerUrl that is used.
bool is_loopback_devtools_url(std::string_view url);

}  // namespace quorvane::core
