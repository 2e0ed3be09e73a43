/*
 * Tests load_settings, which reads an INI file into Settings, and apply_cli_overrides. Each
 * fixture test writes text built with the Ini helper to config.ini in a temporary directory. It
 * then loads that file with SettingsSources made of the fake secret store, a lookup over the env
 * map, the directory as base, and optional per-user directories. The tests pin the defaults; the
 * precedence of store, two environment prefixes and file; numeric clamping and bool spellings; the
 * order in which errors are reported; multi-user sections; file encoding; and the template written
 * for a missing file.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/default_config.h"
#include "config/fake_secret_store.h"
#include "config/value_parsing.h"
#include "support/test_support.h"
#include "util/hidden.h"
#include "util/hidden_texts.h"

namespace {

using namespace quorvane::config;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Four different valid UUIDs, so the precedence tests can tell which source supplied the receiver
// id.
constexpr const char* kUuidA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kUuidB = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUuidC = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kUuidD = "c9bf9e57-1685-4c89-bafb-ff5af830be8a";

// An INI text built section by section; set() replaces or appends a key.
class Ini {
public:
    // Keeps sections and keys in insertion order so text() is deterministic. Setting a key that
    // already exists overwrites it in place instead of adding a duplicate, which matters because
    // the parser keeps the first of repeated keys.
    Ini& set(const std::string& section, const std::string& key, const std::string& value) {
        auto& entries = section_entries(section);
        for (auto& [k, v] : entries) {
            if (k == key) {
                v = value;
                return *this;
            }
        }
        entries.emplace_back(key, value);
        return *this;
    }
    // Removes the key if present; naming an absent section creates it empty, because
    // section_entries appends on a miss.
    Ini& erase(const std::string& section, const std::string& key) {
        auto& entries = section_entries(section);
        std::erase_if(entries, [&](const auto& e) { return e.first == key; });
        return *this;
    }
    // Removes the whole section, header included; an absent section is not created.
    Ini& drop(const std::string& section) {
        std::erase_if(sections_, [&](const auto& s) { return s.first == section; });
        return *this;
    }
    // Adds the section with no keys, so its header appears in text() and the loader sees the
    // section as present.
    Ini& add_section(const std::string& section) {
        section_entries(section);
        return *this;
    }
    // Writes each section as a header, one "key = value" line per entry, and a blank line. Values
    // are written raw, so callers add quotes themselves where needed.
    std::string text() const {
        std::string out;
        for (const auto& [name, entries] : sections_) {
            out += "[" + name + "]\n";
            for (const auto& [k, v] : entries) out += k + " = " + v + "\n";
            out += "\n";
        }
        return out;
    }

private:
    // Finds the section by exact name, or appends a new empty one at the end. The returned
    // reference into sections_ holds only until the next append.
    std::vector<std::pair<std::string, std::string>>& section_entries(const std::string& section) {
        for (auto& [name, entries] : sections_) {
            if (name == section) return entries;
        }
        sections_.emplace_back(section, std::vector<std::pair<std::string, std::string>>{});
        return sections_.back().second;
    }

    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections_;
};

// The smallest file that loads in single-user mode: a receiver UUID, a channel id, a token, and
// the required [application] header with no keys.
Ini single_user() {
    return Ini()
        .set("tipply", "receiver_id", kUuidA)
        .set("streamelements", "channel_id", "chan")
        .set("streamelements", "jwt_token", "tok")
        .add_section("application");
}

// Only switches multi_user on; each test adds its own per-user sections, whose names end in _user.
Ini multi_user() { return Ini().set("application", "multi_user", "on"); }

class SettingsTest : public ::testing::Test {
protected:
    fs::path config() const { return dir / "config.ini"; }

    // The environment lambda captures this, so the env map is read at load time and changes made
    // between loads take effect.
    SettingsSources sources() {
        return SettingsSources{secrets,
                               [this](const std::string& name) -> std::optional<std::string> {
                                   auto it = env.find(name);
                                   if (it == env.end()) return std::nullopt;
                                   return it->second;
                               },
                               dir.path(), user_dirs};
    }

    // Overwrites config.ini before each load, so one fixture can run many cases in turn.
    boost::system::result<Settings, ConfigError> load_text(const std::string& text) {
        qvtest::write_file(config(), text);
        return load_settings(config(), sources());
    }
    boost::system::result<Settings, ConfigError> load(const Ini& ini) { return load_text(ini.text()); }

    // If loading fails, records a failure with the formatted error, then returns default Settings
    // so the test can go on.
    Settings ok(const Ini& ini) {
        auto r = load(ini);
        EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : fmt_config_error(r.error()));
        return r.has_value() ? *r : Settings{};
    }
    // The mirror of ok(): a load that succeeds is recorded as a failure, and a default ConfigError
    // is returned so later comparisons fail instead of crashing.
    ConfigError fails(const Ini& ini) {
        auto r = load(ini);
        EXPECT_FALSE(r.has_value());
        return r.has_value() ? ConfigError{} : r.error();
    }

    qvtest::TempDir dir;
    qvtest::FakeSecretStore secrets;
    std::map<std::string, std::string> env;
    std::optional<quorvane::platform::PerUserDirs> user_dirs;
};

TEST_F(SettingsTest, DefaultsOfAMinimalFile) {
    const Settings s = ok(single_user());
    EXPECT_EQ(s.config_path, config());
    EXPECT_EQ(s.base_dir, dir.path());
    EXPECT_EQ(s.data_dir, dir / "data");
    EXPECT_EQ(s.logs_dir, dir / "data/logs");
    EXPECT_EQ(s.log_level, "INFO");
    EXPECT_EQ(s.deduplication_days, 30);
    EXPECT_FALSE(s.multi_user);
    EXPECT_TRUE(s.tray_mode);
    EXPECT_TRUE(s.notifications);
    EXPECT_FALSE(s.forward_test_alerts);
    EXPECT_TRUE(s.api_enabled);
    EXPECT_EQ(s.api, (ApiSettings{"127.0.0.1", "", 26210, true}));
    ASSERT_EQ(s.relays.size(), 1u);
    const RelayConfig& r = s.relays[0];
    EXPECT_EQ(r.receiver_id, kUuidA);
    EXPECT_EQ(r.websocket_url, quorvane::util::reveal_pieces(quorvane::util::kFeedUrlPieces));
    // Guards against the revealed URL being empty, which would let the equality above pass against
    // an empty field.
    EXPECT_FALSE(r.websocket_url.empty());
    EXPECT_EQ(r.cf_clearance, "");
    EXPECT_EQ(r.auth_token, "");
    EXPECT_EQ(r.reconnect_min, 1s);
    EXPECT_EQ(r.reconnect_max, 30s);
    EXPECT_FALSE(r.use_tipply_mail);
    EXPECT_TRUE(r.duplicate_lock);
    EXPECT_EQ(r.se_channel_id, "chan");
    EXPECT_EQ(r.se_jwt_token, "tok");
    EXPECT_EQ(r.fallback_email, default_fallback_email());
    EXPECT_EQ(r.timeout, 10s);
    EXPECT_EQ(r.retries, 3u);
    EXPECT_EQ(r.user_tag, std::nullopt);
}

// When per-user directories are given, their data path replaces the directory beside the config,
// and logs go beneath it.
TEST_F(SettingsTest, DataDirectoryFromPerUserDirs) {
    user_dirs = quorvane::platform::PerUserDirs{"quorvane", "/home/anna/.local/share/quorvane"};
    const Settings s = ok(single_user());
    EXPECT_EQ(s.data_dir, "/home/anna/.local/share/quorvane");
    EXPECT_EQ(s.logs_dir, "/home/anna/.local/share/quorvane/logs");
}

// One credential or override and its sources, strongest first.
struct SourceChain {
    const char* field;
    std::optional<std::string> account;  // secret store account, none: not consulted
    std::string first_var, second_var;
    std::string section, key;
    std::function<std::string(const Settings&)> get;
    std::vector<std::string> values;  // distinct values for: store, first, second, file
};

// Runs every credential chain through five steps, each removing the stronger sources one at a
// time. The first variable is set with a leading space and a trailing tab, so a match shows it was
// trimmed. When that variable is only spaces or holds a byte that is not UTF-8, it is skipped and
// the second variable wins.
TEST_F(SettingsTest, SourcesInOrderOfPrecedence) {
    const std::vector<SourceChain> chains = {
        {"channel_id", "se_channel_id", "QUORVANE_SE_CHANNEL_ID", "BRIMLOW_SE_CHANNEL_ID", "streamelements", "channel_id",
         [](const Settings& s) { return s.relays.at(0).se_channel_id; }, {"c-store", "c-q", "c-b", "c-file"}},
        {"receiver_id", "receiver_id", "QUORVANE_RECEIVER_ID", "BRIMLOW_RECEIVER_ID", "tipply", "receiver_id",
         [](const Settings& s) { return s.relays.at(0).receiver_id; }, {kUuidA, kUuidB, kUuidC, kUuidD}},
        {"jwt_token", "se_jwt_token", "QUORVANE_SE_JWT_TOKEN", "BRIMLOW_SE_JWT_TOKEN", "streamelements", "jwt_token",
         [](const Settings& s) { return s.relays.at(0).se_jwt_token; }, {"j-store", "j-q", "j-b", "j-file"}},
        {"cf_clearance", "cf_clearance", "QUORVANE_CF_CLEARANCE", "BRIMLOW_CF_CLEARANCE", "tipply", "cf_clearance",
         [](const Settings& s) { return s.relays.at(0).cf_clearance; }, {"cf-store", "cf-q", "cf-b", "cf-file"}},
        {"auth_token", "auth_token", "QUORVANE_AUTH_TOKEN", "BRIMLOW_AUTH_TOKEN", "tipply", "auth_token",
         [](const Settings& s) { return s.relays.at(0).auth_token; }, {"a-store", "a-q", "a-b", "a-file"}},
        {"websocket_url", std::nullopt, "QUORVANE_WEBSOCKET_URL", "BRIMLOW_WEBSOCKET_URL", "tipply", "websocket_url",
         [](const Settings& s) { return s.relays.at(0).websocket_url; }, {"", "wss://q", "wss://b", "wss://file"}},
    };
    struct Step {
        const char* label;
        bool store, first, second;
        std::string first_text;  // what the first variable holds when `first` is off but it is set anyway
        bool set_first_anyway;
        int expected;  // index into values
    };
    const std::vector<Step> steps = {
        {"all sources", true, true, true, "", false, 0},
        {"no store", false, true, true, "", false, 1},
        {"first variable only spaces", false, false, true, "   ", true, 2},
        {"first variable not UTF-8", false, false, true, "x\xff", true, 2},
        {"file only (quoted, trimmed)", false, false, false, "", false, 3},
    };
    for (const auto& chain : chains) {
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(chain.field) + ": " + step.label);
            secrets.entries.clear();
            env.clear();
            if (step.store && chain.account) secrets.put(*chain.account, chain.values[0]);
            if (step.first) env[chain.first_var] = " " + chain.values[1] + "\t";
            if (step.set_first_anyway) env[chain.first_var] = step.first_text;
            if (step.second) env[chain.second_var] = chain.values[2];
            Ini ini = single_user();
            // The quoted file value keeps its inner spaces through the INI parser, so getting back
            // the bare values[3] shows the loader trims file values too.
            ini.set(chain.section, chain.key, "\"  " + chain.values[3] + "  \"");
            int expected = step.expected;
            // websocket_url has no store account, so in the step that sets the store, the first
            // variable is expected to win instead.
            if (expected == 0 && !chain.account) expected = 1;
            EXPECT_EQ(chain.get(ok(ini)), chain.values[static_cast<std::size_t>(expected)]);
        }
    }
}

// Values from the secret store are taken byte for byte: nothing is trimmed, and an empty string
// still counts as present, blocking the environment and the file.
TEST_F(SettingsTest, StoredValuesAreUsedExactly) {
    secrets.put("se_channel_id", " chan ");
    secrets.put("cf_clearance", "");
    secrets.put("auth_token", " a\tb ");
    env["QUORVANE_CF_CLEARANCE"] = "from-env";
    Settings s = ok(single_user().set("tipply", "cf_clearance", "from-file"));
    EXPECT_EQ(s.relays[0].se_channel_id, " chan ");
    EXPECT_EQ(s.relays[0].cf_clearance, "");  // an empty stored value counts as a value
    EXPECT_EQ(s.relays[0].auth_token, " a\tb ");

    // An empty stored channel id wins over the environment and the file.
    secrets.put("se_channel_id", "");
    env["QUORVANE_SE_CHANNEL_ID"] = "env-chan";
    // The empty stored channel id is the one taken, and an empty channel id is then reported as
    // missing, even though the environment holds one.
    EXPECT_EQ(fails(single_user()), ConfigError::missing_value("channel_id"));

    // A stored receiver id is not trimmed, so spaces make it no UUID.
    secrets.entries.clear();
    secrets.put("receiver_id", std::string(" ") + kUuidA);
    EXPECT_EQ(fails(single_user()), ConfigError::invalid_value("receiver_id", "Musi być poprawnym UUID"));
}

// When the store cannot be read, the loader goes on to the environment without reporting an error;
// here that is the second prefix, since the first is unset.
TEST_F(SettingsTest, UnusableStoreFallsBackSilently) {
    secrets.put("se_channel_id", "store");
    secrets.unusable = true;
    env["BRIMLOW_SE_CHANNEL_ID"] = "brimlow";
    EXPECT_EQ(ok(single_user()).relays[0].se_channel_id, "brimlow");
}

// An environment value of only spaces counts as unset. An empty file key and an absent one both
// fall back to the built-in URL; the second load rebuilds the section with just a receiver to show
// the absent case.
TEST_F(SettingsTest, WebsocketUrlFallsBackToBuiltIn) {
    env["QUORVANE_WEBSOCKET_URL"] = "  ";
    const std::string builtin = quorvane::util::reveal_pieces(quorvane::util::kFeedUrlPieces);
    EXPECT_EQ(ok(single_user().set("tipply", "websocket_url", "")).relays[0].websocket_url, builtin);
    EXPECT_EQ(ok(single_user().drop("tipply").add_section("tipply").set("tipply", "receiver_id", kUuidA))
                  .relays[0]
                  .websocket_url,
              builtin);
}

TEST_F(SettingsTest, ApiSettings) {
    // The file's key is used when the store holds none.
    Settings s = ok(single_user()
                        .set("api", "host", "  0.0.0.0 ")
                        .set("api", "port", "+8080")
                        .set("api", "api_key", " file-key ")
                        .set("api", "web_ui", "off"));
    EXPECT_EQ(s.api, (ApiSettings{"0.0.0.0", "file-key", 8080, false}));

    secrets.put("api_key", "stored-key");
    s = ok(single_user().set("api", "api_key", "file-key").set("api", "host", ""));
    EXPECT_EQ(s.api, (ApiSettings{"127.0.0.1", "stored-key", 26210, true}));

    // api off: no ApiSettings, and [api] is not read at all (its bad bool included).
    s = ok(single_user().set("application", "api", "off").set("api", "web_ui", "bad"));
    EXPECT_FALSE(s.api_enabled);
    EXPECT_EQ(s.api, std::nullopt);
}

// Numbers out of range are clamped, and numbers that cannot be parsed take the default.
// deduplication_days is clamped up to 1, but a value past INT64_MAX cannot be parsed and gives 30.
// A port outside 0..65535 keeps 26210. retries is clamped to 1..10, while -1 gives 3. Durations
// take decimal seconds, with a 1s floor (100ms for reconnect_min) and a 1000000s ceiling; NaN
// gives the floor, and a comma decimal gives the default.
TEST_F(SettingsTest, NumbersAndTheirLimits) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        std::function<void(const Settings&)> check;
    };
    const std::vector<Case> cases = {
        {"application", "deduplication_days", "0", [](const Settings& s) { EXPECT_EQ(s.deduplication_days, 1); }},
        {"application", "deduplication_days", "-5", [](const Settings& s) { EXPECT_EQ(s.deduplication_days, 1); }},
        {"application", "deduplication_days", "+7", [](const Settings& s) { EXPECT_EQ(s.deduplication_days, 7); }},
        {"application", "deduplication_days", "abc", [](const Settings& s) { EXPECT_EQ(s.deduplication_days, 30); }},
        {"application", "deduplication_days", "9223372036854775808",
         [](const Settings& s) { EXPECT_EQ(s.deduplication_days, 30); }},
        {"application", "deduplication_days", "9223372036854775807",
         [](const Settings& s) { EXPECT_EQ(s.deduplication_days, INT64_MAX); }},
        {"api", "port", "65536", [](const Settings& s) { EXPECT_EQ(s.api->port, 26210); }},
        {"api", "port", "-1", [](const Settings& s) { EXPECT_EQ(s.api->port, 26210); }},
        {"api", "port", "+8080", [](const Settings& s) { EXPECT_EQ(s.api->port, 8080); }},
        {"api", "port", "0", [](const Settings& s) { EXPECT_EQ(s.api->port, 0); }},
        {"streamelements", "retries", "0", [](const Settings& s) { EXPECT_EQ(s.relays[0].retries, 1u); }},
        {"streamelements", "retries", "25", [](const Settings& s) { EXPECT_EQ(s.relays[0].retries, 10u); }},
        {"streamelements", "retries", "-1", [](const Settings& s) { EXPECT_EQ(s.relays[0].retries, 3u); }},
        {"streamelements", "retries", "7", [](const Settings& s) { EXPECT_EQ(s.relays[0].retries, 7u); }},
        {"streamelements", "timeout_seconds", "0.2", [](const Settings& s) { EXPECT_EQ(s.relays[0].timeout, 1s); }},
        {"streamelements", "timeout_seconds", "nan", [](const Settings& s) { EXPECT_EQ(s.relays[0].timeout, 1s); }},
        {"streamelements", "timeout_seconds", "2.5",
         [](const Settings& s) { EXPECT_EQ(s.relays[0].timeout, 2500ms); }},
        {"streamelements", "timeout_seconds", "1,5", [](const Settings& s) { EXPECT_EQ(s.relays[0].timeout, 10s); }},
        {"streamelements", "timeout_seconds", "inf",
         [](const Settings& s) { EXPECT_EQ(s.relays[0].timeout, 1000000s); }},
        {"tipply", "reconnect_min_seconds", "0", [](const Settings& s) {
             // A minimum floored at 100ms leaves the default 30s maximum as it is.
             EXPECT_EQ(s.relays[0].reconnect_min, 100ms);
             EXPECT_EQ(s.relays[0].reconnect_max, 30s);
         }},
        {"tipply", "reconnect_min_seconds", "NaN",
         [](const Settings& s) { EXPECT_EQ(s.relays[0].reconnect_min, 100ms); }},
        {"tipply", "reconnect_min_seconds", "1,5", [](const Settings& s) { EXPECT_EQ(s.relays[0].reconnect_min, 1s); }},
        {"tipply", "reconnect_min_seconds", "1e300", [](const Settings& s) {
             // A minimum of 1e300 seconds is capped at 1000000s and pulls the maximum up with it,
             // so the maximum is not below the minimum.
             EXPECT_EQ(s.relays[0].reconnect_min, 1000000s);
             EXPECT_EQ(s.relays[0].reconnect_max, 1000000s);
         }},
        {"tipply", "reconnect_max_seconds", "0.5", [](const Settings& s) { EXPECT_EQ(s.relays[0].reconnect_max, 1s); }},
        {"tipply", "reconnect_max_seconds", "-3", [](const Settings& s) { EXPECT_EQ(s.relays[0].reconnect_max, 1s); }},
        {"tipply", "reconnect_max_seconds", "nan", [](const Settings& s) { EXPECT_EQ(s.relays[0].reconnect_max, 1s); }},
        {"tipply", "reconnect_max_seconds", "45.5",
         [](const Settings& s) { EXPECT_EQ(s.relays[0].reconnect_max, 45500ms); }},
        {"application", "log_level", " debug ", [](const Settings& s) { EXPECT_EQ(s.log_level, "DEBUG"); }},
        {"application", "log_level", "", [](const Settings& s) { EXPECT_EQ(s.log_level, ""); }},
        {"streamelements", "fallback_email", "  Jan@Example.PL ",
         [](const Settings& s) { EXPECT_EQ(s.relays[0].fallback_email, "jan@example.pl"); }},
        {"streamelements", "fallback_email", "nobody",
         [](const Settings& s) { EXPECT_EQ(s.relays[0].fallback_email, default_fallback_email()); }},
    };
    // log_level is trimmed and upper-cased, while an empty one stays empty. fallback_email is
    // trimmed and lower-cased, and a value not accepted as an address falls back to
    // default_fallback_email().
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        // Each case starts from the minimal file, so only the one key differs from the defaults.
        c.check(ok(single_user().set(c.section, c.key, c.value)));
    }

    // An explicit maximum below an explicit minimum is raised to equal it, here 2s.
    SCOPED_TRACE("reconnect_max below an explicit minimum");
    const Settings s = ok(single_user()
                              .set("tipply", "reconnect_min_seconds", "2")
                              .set("tipply", "reconnect_max_seconds", "0.5"));
    EXPECT_EQ(s.relays[0].reconnect_min, 2s);
    EXPECT_EQ(s.relays[0].reconnect_max, 2s);
}

// Bool spellings are not case-sensitive; forms such as Off, 0, no, YES, On and false are accepted.
// Any other value, an empty one included, is an invalid_value error that quotes the value. A
// quoted value keeps its inner spaces, so " sure " is reported with them.
TEST_F(SettingsTest, BoolsOfEverySection) {
    Settings s = ok(single_user()
                        .set("application", "multi_user", "Off")
                        .set("application", "tray_mode", "0")
                        .set("application", "notifications", "no")
                        .set("application", "forward_test_alerts", "YES")
                        .set("tipply", "use_tipply_mail", "On")
                        .set("tipply", "duplicate_lock", "false"));
    EXPECT_FALSE(s.tray_mode);
    EXPECT_FALSE(s.notifications);
    EXPECT_TRUE(s.forward_test_alerts);
    EXPECT_TRUE(s.relays[0].use_tipply_mail);
    EXPECT_FALSE(s.relays[0].duplicate_lock);

    auto bool_error = [](const std::string& value) {
        return ConfigError::invalid_value("bool", "Wartość '" + value + "' nie jest poprawnym bool (użyj on/off)");
    };
    EXPECT_EQ(fails(single_user().set("application", "multi_user", "maybe")), bool_error("maybe"));
    EXPECT_EQ(fails(single_user().set("application", "multi_user", "")), bool_error(""));
    EXPECT_EQ(fails(single_user().set("application", "api", "\" sure \"")), bool_error(" sure "));
}

// Checks are reported in a fixed order, so each case breaks one rule and sometimes a later one as
// well. The order is: [application] first, then the [api] bools, both service sections, the
// channel id, the bools of the receiver section, receiver and token both present, and the UUID
// form last. An empty token is reported like a missing one.
TEST_F(SettingsTest, ErrorsInTheirOrder) {
    struct Case {
        const char* label;
        Ini ini;
        ConfigError expected;
    };
    const ConfigError bad_bool =
        ConfigError::invalid_value("bool", "Wartość 'x' nie jest poprawnym bool (użyj on/off)");
    const std::vector<Case> cases = {
        {"no [application]", single_user().drop("application").set("tipply", "use_tipply_mail", "x"),
         ConfigError::missing_section("application")},
        {"[api] bool before the section check", single_user().drop("tipply").set("api", "web_ui", "x"), bad_bool},
        {"no [tipply]", single_user().drop("tipply"), ConfigError::missing_section("tipply lub streamelements")},
        {"no [streamelements]", single_user().drop("streamelements"),
         ConfigError::missing_section("tipply lub streamelements")},
        {"channel before the [tipply] bools",
         single_user().erase("streamelements", "channel_id").set("tipply", "duplicate_lock", "x"),
         ConfigError::missing_value("channel_id")},
        {"[tipply] bool before the receiver", single_user().erase("tipply", "receiver_id").set("tipply", "duplicate_lock", "x"),
         bad_bool},
        {"no receiver", single_user().erase("tipply", "receiver_id"), ConfigError::missing_value("receiver_id lub jwt_token")},
        {"no token", single_user().set("streamelements", "jwt_token", ""),
         ConfigError::missing_value("receiver_id lub jwt_token")},
        {"receiver is no UUID", single_user().set("tipply", "receiver_id", "12345"),
         ConfigError::invalid_value("receiver_id", "Musi być poprawnym UUID")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fails(c.ini), c.expected);
    }
}

// Upper-case, unhyphenated, braced and URN forms are all accepted, and the receiver id is kept
// exactly as written.
TEST_F(SettingsTest, UuidForms) {
    for (const std::string id : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                                 "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                 "URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ok(single_user().set("tipply", "receiver_id", id)).relays[0].receiver_id, id);
    }
}

// In multi-user mode, each section whose name ends in a lower-case _user becomes one relay, tagged
// with the part before the suffix. A bare [user] and a section with an upper-case suffix do not
// count. Shared settings such as retries and the stored channel id apply to every relay.
TEST_F(SettingsTest, MultiUserSections) {
    secrets.put("se_channel_id", "shared-chan");
    secrets.put("receiver_id", kUuidD);  // single-user keys are not read in multi-user mode
    const Settings s = ok(multi_user()
                              .set("anna_user", "tipply_receiver_id", kUuidA)
                              .set("anna_user", "se_jwt_token", "tok-anna")
                              .add_section("user")
                              .add_section("Anna_USER")
                              .set("bob_user", "tipply_receiver_id", kUuidB)
                              .set("bob_user", "se_jwt_token", "tok-bob")
                              .set("streamelements", "retries", "5"));
    EXPECT_TRUE(s.multi_user);
    ASSERT_EQ(s.relays.size(), 2u);
    EXPECT_EQ(s.relays[0].user_tag, "anna");
    EXPECT_EQ(s.relays[0].receiver_id, kUuidA);
    EXPECT_EQ(s.relays[0].se_jwt_token, "tok-anna");
    EXPECT_EQ(s.relays[1].user_tag, "bob");
    EXPECT_EQ(s.relays[1].receiver_id, kUuidB);
    EXPECT_EQ(s.relays[1].se_jwt_token, "tok-bob");
    for (const auto& r : s.relays) {
        EXPECT_EQ(r.se_channel_id, "shared-chan");
        EXPECT_EQ(r.retries, 5u);
    }
}

// Multi-user mode needs neither service section: the channel id stays empty and the reconnect
// values keep their defaults.
TEST_F(SettingsTest, MultiUserNeedsNoSharedSections) {
    const Settings s = ok(multi_user().set("x_user", "tipply_receiver_id", kUuidA).set("x_user", "se_jwt_token", "t"));
    ASSERT_EQ(s.relays.size(), 1u);
    EXPECT_EQ(s.relays[0].se_channel_id, "");
    EXPECT_EQ(s.relays[0].reconnect_max, 30s);
}

// Per-user variables put the upper-cased name, with - turned into _, between the prefix and the
// key, so an empty name gives a double underscore; both prefixes work. The store account is the
// key, an underscore, and the name as written. For the receiver the environment beats the file.
TEST_F(SettingsTest, MultiUserNamesInVariablesAndStore) {
    // The per-user names: variables from env_name_part upper-cased, the store
    // account from the name as written.
    env["QUORVANE_ANNA_MARIA_RECEIVER_ID"] = kUuidA;
    env["BRIMLOW_ANNA_MARIA_SE_JWT_TOKEN"] = "tok-env";
    env["QUORVANE__RECEIVER_ID"] = kUuidB;
    secrets.put("se_jwt_token_", "tok-nameless");
    Settings s = ok(multi_user()
                        .set("anna-maria_user", "tipply_receiver_id", kUuidC)
                        .set("anna-maria_user", "se_jwt_token", "tok-file")
                        .add_section("_user"));
    ASSERT_EQ(s.relays.size(), 2u);
    EXPECT_EQ(s.relays[0].user_tag, "anna-maria");
    EXPECT_EQ(s.relays[0].receiver_id, kUuidA);
    EXPECT_EQ(s.relays[0].se_jwt_token, "tok-env");
    EXPECT_EQ(s.relays[1].user_tag, "");
    EXPECT_EQ(s.relays[1].receiver_id, kUuidB);
    EXPECT_EQ(s.relays[1].se_jwt_token, "tok-nameless");

    // The store's per-user token comes first; the receiver never comes from the store.
    secrets.put("se_jwt_token_anna-maria", "tok-store");
    secrets.put("receiver_id", kUuidD);
    env.clear();
    s = ok(multi_user()
               .set("anna-maria_user", "tipply_receiver_id", kUuidC)
               .set("anna-maria_user", "se_jwt_token", "tok-file"));
    EXPECT_EQ(s.relays[0].receiver_id, kUuidC);
    EXPECT_EQ(s.relays[0].se_jwt_token, "tok-store");
}

// Multi-user errors name the offending section in their text. A repeated receiver is reported
// against the later section, but the comparison is by exact text, so the same UUID in another
// letter case is accepted.
TEST_F(SettingsTest, MultiUserErrors) {
    struct Case {
        const char* label;
        Ini ini;
        ConfigError expected;
    };
    const std::vector<Case> cases = {
        {"no user section", multi_user().add_section("user").add_section("Anna_USER"),
         ConfigError::invalid_value("multi_user", "multi_user = on wymaga co najmniej jednej sekcji [nazwa_user]")},
        {"no receiver", multi_user().set("anna_user", "se_jwt_token", "t"),
         ConfigError::missing_value("W sekcji [anna_user] brakuje tipply_receiver_id lub se_jwt_token")},
        {"no token", multi_user().set("anna_user", "tipply_receiver_id", kUuidA),
         ConfigError::missing_value("W sekcji [anna_user] brakuje tipply_receiver_id lub se_jwt_token")},
        {"no UUID",
         multi_user().set("anna_user", "tipply_receiver_id", "nope").set("anna_user", "se_jwt_token", "t"),
         ConfigError::invalid_value("[anna_user] tipply_receiver_id", "Musi być poprawnym UUID")},
        {"repeated receiver names the second section",
         multi_user()
             .set("anna_user", "tipply_receiver_id", kUuidA)
             .set("anna_user", "se_jwt_token", "t")
             .set("bob_user", "tipply_receiver_id", kUuidA)
             .set("bob_user", "se_jwt_token", "t"),
         ConfigError::invalid_value("[bob_user] tipply_receiver_id", "Powtórzony receiver_id")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fails(c.ini), c.expected);
    }

    SCOPED_TRACE("the same UUID in other letter case is no repetition");
    const Settings s = ok(multi_user()
                              .set("anna_user", "tipply_receiver_id", kUuidA)
                              .set("anna_user", "se_jwt_token", "t")
                              .set("bob_user", "tipply_receiver_id", "67E55044-10B1-426F-9247-BB680E5FE0C8")
                              .set("bob_user", "se_jwt_token", "t"));
    EXPECT_EQ(s.relays.size(), 2u);
}

// A UTF-8 byte-order mark at the very start is dropped before parsing. Any bytes that are not
// valid UTF-8, a partial mark or a UTF-16 mark included, give a read error with the decoder's
// message. A syntax error is also a read error, and its detail carries the parser's line:column.
TEST_F(SettingsTest, FileEncodingAndSyntax) {
    const std::string body = single_user().text();
    // The line count of body lets the expected syntax error name the appended line, lines + 1.
    const auto lines = std::count(body.begin(), body.end(), '\n');
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<ConfigError> expected;  // none: loads like `body`
    };
    const fs::path p = config();
    const std::vector<Case> cases = {
        {"byte-order mark skipped", "\xEF\xBB\xBF" + body, std::nullopt},
        // The second mark is an ordinary character: it starts a key that swallows [tipply].
        {"second mark is text", "\xEF\xBB\xBF\xEF\xBB\xBF" + body, ConfigError::missing_section("tipply lub streamelements")},
        {"empty file", "", ConfigError::missing_section("application")},
        {"only the mark", "\xEF\xBB\xBF", ConfigError::missing_section("application")},
        {"one byte", "\n", ConfigError::missing_section("application")},
        {"two bytes of a mark", "\xEF\xBB", ConfigError::read(p, "stream did not contain valid UTF-8")},
        {"UTF-16 mark", std::string("\xFF\xFE[\0", 4), ConfigError::read(p, "stream did not contain valid UTF-8")},
        {"invalid UTF-8 in a value", body + "[x]\nk = \xC3\x28\n", ConfigError::read(p, "stream did not contain valid UTF-8")},
        {"syntax error", body + "= lonely\n", ConfigError::read(p, fmt::format("{}:2 missing key", lines + 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = load_text(c.bytes);
        if (!c.expected) {
            ASSERT_TRUE(r.has_value()) << fmt_config_error(r.error());
            EXPECT_EQ(r->relays[0].receiver_id, kUuidA);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.expected);
        }
    }
}

// Comment lines indented with spaces or tabs, even ones holding = or :, must not pull the next
// line into a key.
TEST_F(SettingsTest, IndentedCommentsHideNoKeys) {
    // Each comment form stands before a section, a required key and an optional
    // key; every one of them must still be read.
    for (const char* comment : {" ; note", "    ; channel below", "\t# note", " \t# a = b: c", "\t\t;"}) {
        SCOPED_TRACE(comment);
        const std::string c = std::string(comment) + "\n";
        auto r = load_text("[application]\n" + c + "[tipply]\n" + c + "receiver_id = " + kUuidA + "\n" + c +
                           "[streamelements]\n" + c + "channel_id = chan\n" + c + "jwt_token = tok\n" + c +
                           "timeout_seconds = 5\n" + c);
        ASSERT_TRUE(r.has_value()) << fmt_config_error(r.error());
        EXPECT_EQ(r->relays[0].receiver_id, kUuidA);
        EXPECT_EQ(r->relays[0].se_channel_id, "chan");
        EXPECT_EQ(r->relays[0].se_jwt_token, "tok");
        EXPECT_EQ(r->relays[0].timeout, 5s);
    }
}

// A directory at the config path fails on read with the system's message. A symlink that points to
// itself fails on status. Neither counts as missing, so no template replaces the link.
TEST_F(SettingsTest, UnreadableFileIsAReadError) {
    fs::create_directory(config());
    auto r = load_settings(config(), sources());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Read);
    EXPECT_EQ(r.error().message(), "Is a directory");

    // A status failure other than "does not exist" never writes the template.
    const fs::path loop = dir / "loop.ini";
    fs::create_symlink(loop, loop);
    r = load_settings(loop, sources());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Read);
    EXPECT_TRUE(fs::is_symlink(loop));
}

// A missing file gets the template written with mode 0600, with its parent directories created,
// and the load fails with created_default. On the next load the template parses but holds no
// credentials; once the store holds them, the template's own values equal the defaults.
TEST_F(SettingsTest, MissingFileGetsTheTemplate) {
    const fs::path nested = dir / "new/dir/config.ini";
    auto r = load_settings(nested, sources());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConfigError::created_default(nested));
    EXPECT_EQ(qvtest::read_file(nested), default_config_text());
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Second start: the template holds no credentials.
    r = load_settings(nested, sources());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConfigError::missing_value("channel_id"));

    // With the credentials stored it loads, with the template's values.
    secrets.put("se_channel_id", "chan");
    secrets.put("receiver_id", kUuidA);
    secrets.put("se_jwt_token", "tok");
    r = load_settings(nested, sources());
    ASSERT_TRUE(r.has_value()) << fmt_config_error(r.error());
    EXPECT_EQ(r->api, (ApiSettings{"127.0.0.1", "", 26210, true}));
    EXPECT_EQ(r->relays[0].fallback_email, default_fallback_email());
    EXPECT_EQ(r->relays[0].reconnect_max, 30s);
}

// With no path given, the loader uses config.ini in the base directory from sources() and writes
// the template there.
TEST_F(SettingsTest, DefaultPathIsBesideTheExecutable) {
    auto r = load_settings(std::nullopt, sources());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConfigError::created_default(dir / "config.ini"));
    EXPECT_TRUE(fs::exists(dir / "config.ini"));
}

// ENOTDIR from status is treated like a missing file, so writing the template is attempted; that
// fails, and the error is WriteDefault carrying the path.
TEST_F(SettingsTest, TemplateThatCannotBeWritten) {
    qvtest::write_file(dir / "plain", "x");
    const fs::path under_file = dir / "plain/config.ini";  // status fails with ENOTDIR
    auto r = load_settings(under_file, sources());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::WriteDefault);
    EXPECT_EQ(r.error().path(), under_file);
}

TEST_F(SettingsTest, CommandLineOverrides) {
    struct Case {
        const char* label;
        bool api_on;
        bool no_tray;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::optional<ApiSettings> expected;
        bool tray;
    };
    const std::vector<Case> cases = {
        {"nothing given", true, false, std::nullopt, std::nullopt, ApiSettings{"10.0.0.1", "file-key", 1234, false}, true},
        {"--no-tray only", false, true, std::nullopt, std::nullopt, std::nullopt, false},
        {"--port with api off", false, false, std::nullopt, 9000, ApiSettings{"127.0.0.1", "stored-key", 9000, true}, true},
        {"--host with api on", true, false, "0.0.0.0", std::nullopt, ApiSettings{"0.0.0.0", "file-key", 1234, true}, true},
        {"both", true, true, "::1", 0, ApiSettings{"::1", "file-key", 0, true}, false},
    };
    secrets.put("se_channel_id", "chan");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The stored key is removed before each load so the file's key is used, and it is stored
        // again only after loading, so only the overrides can see it.
        secrets.entries.erase({"Quorvane", "api_key"});
        Settings s = ok(single_user()
                            .set("application", "api", c.api_on ? "on" : "off")
                            .set("api", "host", "10.0.0.1")
                            .set("api", "port", "1234")
                            .set("api", "api_key", "file-key")
                            .set("api", "web_ui", "off"));
        secrets.put("api_key", "stored-key");
        Args args;
        args.no_tray = c.no_tray;
        args.host = c.host;
        args.port = c.port;
        apply_cli_overrides(s, args, secrets);
        EXPECT_EQ(s.api, c.expected);
        EXPECT_EQ(s.api_enabled, c.expected.has_value());
        EXPECT_EQ(s.tray_mode, c.tray);
    }
}

}  // namespace
