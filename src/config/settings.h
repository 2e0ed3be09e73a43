#pragma once
// The configuration of one run: config.ini, the QUORVANE_/BRIMLOW_ environment
// variables and the credentials of the secret store, read once at start by
// `load_settings`, then adjusted by `apply_cli_overrides` from the command line.
//
// The main routine owns the resulting `Settings` and never changes it after the
// overrides; relays get copies of their `RelayConfig`, the HTTP interface the
// `ApiSettings`. Nothing here is written back to config.ini, apart from the
// default template when the file is missing. Both functions run on the main
// routine before any task exists; they take no locks.
//
// Every failure is one `ConfigError` (config_error.h); no partial Settings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "config/args.h"
#include "config/config_error.h"
#include "platform/dirs.h"
#include "platform/secret_store.h"

namespace quorvane::config {

// The settings of one relay. All relays of a run share every field but
// receiver_id, se_jwt_token and user_tag.
struct RelayConfig {
    std::string receiver_id;     // Tipply receiver id: a valid UUID text, trimmed, as written
    std::string websocket_url;   // Tipply alert feed address; never empty
    std::string cf_clearance;    // Tipply clearance cookie; may be empty
    std::string auth_token;      // Tipply session token; may be empty
    std::chrono::nanoseconds reconnect_min{std::chrono::seconds(1)};   // >= 0.1 s
    std::chrono::nanoseconds reconnect_max{std::chrono::seconds(30)};  // >= reconnect_min
    bool use_tipply_mail = false;  // donor e-mail look-up at Tipply
    bool duplicate_lock = true;    // block a repeated identical donation
    std::string se_channel_id;     // StreamElements channel; empty only in multi-user mode
    std::string se_jwt_token;      // StreamElements token; never empty
    std::string fallback_email;    // lower case, contains '@'
    std::chrono::nanoseconds timeout{std::chrono::seconds(10)};  // StreamElements request limit, >= 1 s
    std::uint32_t retries = 3;     // StreamElements attempts, 1..10
    std::optional<std::string> user_tag;  // multi-user mode: the user's name; else none

    friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

// The local HTTP interface.
struct ApiSettings {
    std::string host = "127.0.0.1";  // address to listen on
    std::string api_key;             // empty: no key configured
    std::uint16_t port = 26210;
    bool web_ui = true;              // serve the control panel at /

    friend bool operator==(const ApiSettings&, const ApiSettings&) = default;
};

inline constexpr const char* kDefaultApiHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultApiPort = 26210;

struct Settings {
    std::filesystem::path config_path;  // the file that was read
    std::filesystem::path base_dir;     // directory of the executable, "." when unknown
    std::filesystem::path data_dir;     // per-user data directory, else base_dir/data
    std::filesystem::path logs_dir;     // data_dir/logs
    std::vector<RelayConfig> relays;    // never empty; file order in multi-user mode
    std::string log_level = "INFO";     // trimmed, upper-cased; kept, not used
    std::int64_t deduplication_days = 30;  // >= 1
    bool multi_user = false;
    bool tray_mode = true;              // kept, not used (there is no tray)
    bool notifications = true;
    bool forward_test_alerts = false;
    bool api_enabled = true;
    std::optional<ApiSettings> api;     // present when api_enabled

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Where load_settings reads from besides the file. Tests inject their own.
struct SettingsSources {
    // Credentials: consulted first for every credential except a user section's
    // receiver id. Must outlive the call.
    const platform::SecretStore& secrets;
    // Environment variables (raw bytes; none when unset).
    platform::EnvLookup env;
    // The directory of the executable.
    std::filesystem::path base_dir;
    // The per-user directories; none when no home directory is known.
    std::optional<platform::PerUserDirs> user_dirs;
};

// The real process: exe_dir(), the process environment, per_user_dirs().
SettingsSources process_sources(const platform::SecretStore& secrets);

// Reads the configuration. `config_option` is --config (a relative path is
// relative to the working directory); without it, base_dir/config.ini. When the
// file does not exist (ENOENT/ENOTDIR) the template is written there and the
// result is CreatedDefault (or WriteDefault when it could not be written).
boost::system::result<Settings, ConfigError> load_settings(const std::optional<std::filesystem::path>& config_option,
                                                           const SettingsSources& sources);

// --no-tray turns tray_mode off. --host or --port replace Settings.api by a new
// ApiSettings (host/port from the option, else the existing value, else the
// default; the existing key, else the secret store's "api_key", else empty;
// web_ui on) and turn api_enabled on.
void apply_cli_overrides(Settings& settings, bool no_tray, const std::optional<std::string>& host,
                         std::optional<std::uint16_t> port, const platform::SecretStore& secrets);
// The same with --no-tray, --host and --port taken from the command line.
void apply_cli_overrides(Settings& settings, const Args& args, const platform::SecretStore& secrets);

}  // namespace quorvane::config
