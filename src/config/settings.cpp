/*
 * Builds the program's Settings from config.ini, the secret store and the environment.
 * load_settings resolves the config path, writes the template when the file is absent, reads the
 * file (skipping a byte-order mark and checking for UTF-8) and parses it. It then fills
 * application and API settings, collects the Tipply and StreamElements values shared by every
 * relay into SharedRelayValues, and produces one RelayConfig per user section in multi-user mode,
 * or a single one otherwise. Secret values come from the secret store first and, failing that,
 * from env_or_ini over two environment names and an INI value. apply_cli_overrides adjusts loaded
 * Settings from command-line flags.
 */
#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "config/default_config.h"
#include "config/ini.h"
#include "config/value_parsing.h"
#include "util/hidden.h"
#include "util/hidden_texts.h"
#include "util/text.h"
#include "util/uuid.h"

namespace quorvane::config {
namespace {

constexpr std::string_view kUserSectionSuffix = "_user";
// Reconnect minima below 0.1 s, or NaN, are raised to 0.1. For example, 0.05 becomes 0.1.
constexpr double kReconnectMinFloor = 0.1;
constexpr double kTimeoutFloor = 1.0;
// Retries are clamped to 1..10, so 0 becomes 1 and 25 becomes 10.
constexpr std::uint32_t kMaxRetries = 10;

std::string errno_text(int err) { return std::system_category().message(err); }

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    // A negative descriptor can be wrapped and is simply not closed, so a failed open needs no
    // special case.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to `count` bytes, stopping early only at the end of the file.
// Returns the bytes read, or -1 with errno set.
ssize_t read_up_to(int fd, char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, buffer + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero read means end of file, which ends the loop with fewer than `count` bytes.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The text of config.ini without a leading UTF-8 byte-order mark.
boost::system::result<std::string, ConfigError> read_config_text(const std::filesystem::path& path) {
    // Opened read-only, and the FileDescriptor closes it on every return path.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return ConfigError::read(path, errno_text(errno));

    // Only a complete mark at the very start is skipped; anything else (also a
    // file shorter than three bytes, or a failed read) is read from byte one.
    std::array<char, 3> head{};
    const ssize_t got = read_up_to(fd.get(), head.data(), head.size());
    const bool bom = got == 3 && head[0] == '\xEF' && head[1] == '\xBB' && head[2] == '\xBF';
    if (!bom && ::lseek(fd.get(), 0, SEEK_SET) < 0) return ConfigError::read(path, errno_text(errno));

    std::string text;
    // Reads in 16 KiB chunks until end of file and retries reads interrupted by a signal.
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return ConfigError::read(path, errno_text(errno));
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // Validation happens after a byte-order mark has been skipped, on the whole text.
    if (!util::is_valid_utf8(text)) return ConfigError::read(path, "stream did not contain valid UTF-8");
    return text;
}

std::optional<std::string> value_of(const IniSection* section, std::string_view key) {
    // An absent section is treated like an absent key, so keys of a missing section fall back to
    // their defaults.
    return section ? section->get(key) : std::nullopt;
}

// Sets `target` from a bool key (absent: `fallback`); the error of an invalid one.
std::optional<ConfigError> read_bool(bool& target, const IniSection* section, std::string_view key, bool fallback) {
    // parse_bool_setting supplies `fallback` for an absent value. On an invalid value the error is
    // returned and `target` is left unchanged.
    auto parsed = parse_bool_setting(value_of(section, key), fallback);
    if (!parsed) return parsed.error();
    target = *parsed;
    return std::nullopt;
}

// The secret store's value for `account` when it holds one (an empty stored
// value counts), else `fallback()`.
template <class Fallback>
std::string secret_or(const SettingsSources& sources, const std::string& account, Fallback fallback) {
    // The fallback lambda runs only when the store has no entry, so the environment and INI are
    // read only then.
    if (auto stored = sources.secrets.get(platform::kSecretService, account)) return std::move(*stored);
    return fallback();
}

// Names of the sections "<name>_user" in file order (case-sensitive suffix).
std::vector<std::string> user_section_names(const IniDocument& ini) {
    std::vector<std::string> names;
    for (auto& name : ini.section_names()) {
        // section_names has already removed duplicates, so a repeated [x_user] header yields one
        // name, and ini.section returns its first occurrence.
        if (name.size() > 4 && name.ends_with(kUserSectionSuffix)) names.push_back(std::move(name));
    }
    return names;
}

// Values common to every relay. The defaults match the template, so a key left out of the file
// behaves like its template line.
struct SharedRelayValues {
    std::string se_channel_id;
    std::string websocket_url;
    double reconnect_min = 1.0;
    double reconnect_max = 30.0;
    std::string cf_clearance;
    std::string auth_token;
    bool use_tipply_mail = false;
    bool duplicate_lock = true;
    std::string fallback_email;
    double timeout = 10.0;
    std::uint32_t retries = 3;

    // Copies the shared values into one relay and converts the second counts through
    // seconds_to_duration. Only the receiver, token and tag differ between relays.
    RelayConfig relay(std::string receiver_id, std::string token, std::optional<std::string> user_tag) const {
        RelayConfig r;
        r.receiver_id = std::move(receiver_id);
        r.websocket_url = websocket_url;
        r.cf_clearance = cf_clearance;
        r.auth_token = auth_token;
        r.reconnect_min = seconds_to_duration(reconnect_min);
        r.reconnect_max = seconds_to_duration(reconnect_max);
        r.use_tipply_mail = use_tipply_mail;
        r.duplicate_lock = duplicate_lock;
        r.se_channel_id = se_channel_id;
        r.se_jwt_token = std::move(token);
        r.fallback_email = fallback_email;
        r.timeout = seconds_to_duration(timeout);
        r.retries = retries;
        r.user_tag = std::move(user_tag);
        return r;
    }
};

}  // namespace

SettingsSources process_sources(const platform::SecretStore& secrets) {
    // Wires in the real process environment, the executable's directory as the base directory, and
    // the per-user directories.
    return SettingsSources{secrets, platform::process_env, platform::exe_dir(), platform::per_user_dirs()};
}

boost::system::result<Settings, ConfigError> load_settings(const std::optional<std::filesystem::path>& config_option,
                                                           const SettingsSources& sources) {
    Settings settings;
    settings.base_dir = sources.base_dir;
    settings.config_path = config_option ? *config_option : settings.base_dir / "config.ini";
    const std::filesystem::path& path = settings.config_path;

    // The template is written only where no file is; a file whose status cannot be
    // read for another reason (permissions, loops) is reported, never replaced.
    struct stat st {};
    // Only ENOENT or ENOTDIR lead to writing the template. Even when writing succeeds,
    // created_default comes back through the error channel, so no Settings are built from the
    // fresh file.
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) return ConfigError::read(path, errno_text(err));
        if (auto failure = write_default_config(path)) return ConfigError::write_default(path, std::move(*failure));
        return ConfigError::created_default(path);
    }

    auto text = read_config_text(path);
    if (!text) return text.error();
    auto parsed = parse_ini(*text);
    // A syntax error is reported as a read error with its "line:column message" text.
    if (const auto* syntax = std::get_if<IniSyntaxError>(&parsed)) return ConfigError::read(path, syntax->display());
    const IniDocument& ini = std::get<IniDocument>(parsed);

    const IniSection* app = ini.section("application");
    if (!app) return ConfigError::missing_section("application");

    if (auto e = read_bool(settings.multi_user, app, "multi_user", false)) return *e;
    if (auto e = read_bool(settings.tray_mode, app, "tray_mode", true)) return *e;
    if (auto e = read_bool(settings.notifications, app, "notifications", true)) return *e;
    if (auto e = read_bool(settings.forward_test_alerts, app, "forward_test_alerts", false)) return *e;
    // The level is trimmed and upper-cased but not validated here, so " debug " becomes "DEBUG".
    if (auto level = app->get("log_level")) settings.log_level = util::to_upper_full(util::trim_white_space(*level));
    if (auto days = app->get("deduplication_days")) {
        // Text that does not parse keeps the default. Values below 1 become 1; for example, -5
        // becomes 1.
        if (auto parsed_days = parse_i64_setting(*days)) settings.deduplication_days = std::max<std::int64_t>(*parsed_days, 1);
    }
    if (auto e = read_bool(settings.api_enabled, app, "api", true)) return *e;

    // [api] is read only when the API is on. Otherwise settings.api stays empty, and a missing
    // [api] section gives defaults.
    if (settings.api_enabled) {
        const IniSection* api = ini.section("api");
        ApiSettings a;
        if (auto host = value_of(api, "host")) {
            std::string trimmed = util::trimmed(*host);
            // A blank host keeps the default host.
            if (!trimmed.empty()) a.host = std::move(trimmed);
        }
        // A port that does not parse as 16 bits becomes kDefaultApiPort.
        if (auto port = value_of(api, "port")) a.port = parse_u16_setting(*port).value_or(kDefaultApiPort);
        a.api_key = secret_or(sources, "api_key", [&] {
            const auto key = value_of(api, "api_key");
            return key ? util::trimmed(*key) : std::string();
        });
        if (auto e = read_bool(a.web_ui, api, "web_ui", true)) return *e;
        settings.api = std::move(a);
    }

    const IniSection* tipply = ini.section("tipply");
    const IniSection* se = ini.section("streamelements");
    // In single-user mode both sections are required. In multi-user mode either may be missing,
    // and its keys then read as absent.
    if (!settings.multi_user && (!tipply || !se)) return ConfigError::missing_section("tipply lub streamelements");

    SharedRelayValues shared;
    shared.se_channel_id = secret_or(sources, "se_channel_id", [&] {
        return env_or_ini(sources.env, "QUORVANE_SE_CHANNEL_ID", "BRIMLOW_SE_CHANNEL_ID", value_of(se, "channel_id"));
    });
    // The channel id is required only in single-user mode.
    if (!settings.multi_user && shared.se_channel_id.empty()) return ConfigError::missing_value("channel_id");

    shared.websocket_url =
        env_or_ini(sources.env, "QUORVANE_WEBSOCKET_URL", "BRIMLOW_WEBSOCKET_URL", value_of(tipply, "websocket_url"));
    // An empty result, from an absent or empty setting, falls back to the URL assembled by
    // util::reveal_pieces.
    if (shared.websocket_url.empty()) shared.websocket_url = util::reveal_pieces(util::kFeedUrlPieces);

    if (auto text_min = value_of(tipply, "reconnect_min_seconds")) {
        // A value that does not parse keeps the default of 1.0.
        if (auto v = parse_f64_setting(*text_min)) shared.reconnect_min = (std::isnan(*v) || *v < kReconnectMinFloor) ? kReconnectMinFloor : *v;
    }
    if (auto text_max = value_of(tipply, "reconnect_max_seconds")) {
        if (auto v = parse_f64_setting(*text_max)) shared.reconnect_max = *v;
    }
    // The minimum is settled first, so the maximum is compared against the floored value. For
    // example, with min 5 and max 2 the maximum becomes 5.
    if (std::isnan(shared.reconnect_max) || shared.reconnect_max < shared.reconnect_min) {
        shared.reconnect_max = shared.reconnect_min;
    }

    shared.cf_clearance = secret_or(sources, "cf_clearance", [&] {
        return env_or_ini(sources.env, "QUORVANE_CF_CLEARANCE", "BRIMLOW_CF_CLEARANCE", value_of(tipply, "cf_clearance"));
    });
    shared.auth_token = secret_or(sources, "auth_token", [&] {
        return env_or_ini(sources.env, "QUORVANE_AUTH_TOKEN", "BRIMLOW_AUTH_TOKEN", value_of(tipply, "auth_token"));
    });
    if (auto e = read_bool(shared.use_tipply_mail, tipply, "use_tipply_mail", false)) return *e;
    if (auto e = read_bool(shared.duplicate_lock, tipply, "duplicate_lock", true)) return *e;

    std::optional<std::string> email;
    if (auto text_email = value_of(se, "fallback_email")) email = util::to_lower_full(util::trim_white_space(*text_email));
    // The address is trimmed and lower-cased first. When keep_if_email yields nothing, including
    // when the key is absent, default_fallback_email() is used.
    shared.fallback_email = keep_if_email(email).value_or(default_fallback_email());
    if (auto text_timeout = value_of(se, "timeout_seconds")) {
        // NaN, or anything below 1 s, becomes 1 s. Unparsable text keeps 10 s.
        if (auto v = parse_f64_setting(*text_timeout)) shared.timeout = (std::isnan(*v) || *v < kTimeoutFloor) ? kTimeoutFloor : *v;
    }
    if (auto text_retries = value_of(se, "retries")) {
        if (auto v = parse_u32_setting(*text_retries)) shared.retries = std::clamp<std::uint32_t>(*v, 1, kMaxRetries);
    }

    if (settings.multi_user) {
        // Multi-user mode needs at least one section whose name ends in "_user".
        const std::vector<std::string> sections = user_section_names(ini);
        if (sections.empty()) {
            return ConfigError::invalid_value("multi_user", "multi_user = on wymaga co najmniej jednej sekcji [nazwa_user]");
        }
        std::vector<std::string> taken;
        for (const std::string& name : sections) {
            const IniSection* section = ini.section(name);
            const std::string user =
                util::trimmed(std::string_view(name).substr(0, name.size() - kUserSectionSuffix.size()));
            // env_user is upper-cased and inserted into variable names such as
            // QUORVANE_{env_user}_RECEIVER_ID. The unprefixed user name is kept for the secret
            // account and the relay tag.
            const std::string env_user = util::to_upper_full(env_name_part(user));
            // In this mode the receiver id is not looked up in the secret store, only through
            // env_or_ini. The token is stored under the account "se_jwt_token_<user>".
            std::string receiver = env_or_ini(sources.env, fmt::format("QUORVANE_{}_RECEIVER_ID", env_user),
                                              fmt::format("BRIMLOW_{}_RECEIVER_ID", env_user),
                                              value_of(section, "tipply_receiver_id"));
            std::string token = secret_or(sources, "se_jwt_token_" + user, [&] {
                return env_or_ini(sources.env, fmt::format("QUORVANE_{}_SE_JWT_TOKEN", env_user),
                                  fmt::format("BRIMLOW_{}_SE_JWT_TOKEN", env_user), value_of(section, "se_jwt_token"));
            });
            if (receiver.empty() || token.empty()) {
                return ConfigError::missing_value(
                    fmt::format("W sekcji [{}] brakuje tipply_receiver_id lub se_jwt_token", name));
            }
            const std::string key = fmt::format("[{}] tipply_receiver_id", name);
            if (!util::is_uuid(receiver)) return ConfigError::invalid_value(key, "Musi być poprawnym UUID");
            // Receiver ids are compared as exact strings. A repeat across users is rejected before
            // the relay is added.
            if (std::find(taken.begin(), taken.end(), receiver) != taken.end()) {
                return ConfigError::invalid_value(key, "Powtórzony receiver_id");
            }
            taken.push_back(receiver);
            settings.relays.push_back(shared.relay(std::move(receiver), std::move(token), user));
        }
    } else {
        // Single-user mode looks for the receiver id in the secret store first, unlike the
        // per-user ids.
        std::string receiver = secret_or(sources, "receiver_id", [&] {
            return env_or_ini(sources.env, "QUORVANE_RECEIVER_ID", "BRIMLOW_RECEIVER_ID", value_of(tipply, "receiver_id"));
        });
        std::string token = secret_or(sources, "se_jwt_token", [&] {
            return env_or_ini(sources.env, "QUORVANE_SE_JWT_TOKEN", "BRIMLOW_SE_JWT_TOKEN", value_of(se, "jwt_token"));
        });
        if (receiver.empty() || token.empty()) return ConfigError::missing_value("receiver_id lub jwt_token");
        if (!util::is_uuid(receiver)) return ConfigError::invalid_value("receiver_id", "Musi być poprawnym UUID");
        settings.relays.push_back(shared.relay(std::move(receiver), std::move(token), std::nullopt));
    }

    // Uses the per-user data directory when one is available, otherwise base_dir/data. Logs always
    // go under data_dir.
    settings.data_dir = sources.user_dirs ? platform::take_data_dir(*sources.user_dirs) : settings.base_dir / "data";
    settings.logs_dir = settings.data_dir / "logs";
    return settings;
}

// no_tray only turns the tray off. A host or a port makes the API enabled with the web UI forced
// on. The missing half is taken from the existing API settings or the defaults. Without existing
// API settings, the key is read from the secret store only, not from the INI file.
void apply_cli_overrides(Settings& settings, bool no_tray, const std::optional<std::string>& host,
                         std::optional<std::uint16_t> port, const platform::SecretStore& secrets) {
    if (no_tray) settings.tray_mode = false;
    if (!host && !port) return;
    ApiSettings api;
    const std::optional<ApiSettings>& existing = settings.api;
    api.host = host ? *host : existing ? existing->host : std::string(kDefaultApiHost);
    api.port = port ? *port : existing ? existing->port : kDefaultApiPort;
    if (existing) {
        api.api_key = existing->api_key;
    } else {
        api.api_key = secrets.get(platform::kSecretService, "api_key").value_or(std::string());
    }
    api.web_ui = true;
    settings.api = std::move(api);
    settings.api_enabled = true;
}

void apply_cli_overrides(Settings& settings, const Args& args, const platform::SecretStore& secrets) {
    // Forwards the parsed command-line arguments to the overload above.
    apply_cli_overrides(settings, args.no_tray, args.host, args.port, secrets);
}

}  // namespace quorvane::config
