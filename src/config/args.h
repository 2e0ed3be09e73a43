// The parsed command line of Quorvane-core.
//
// Built once by `read_args` before anything else runs, owned by the main
// routine for the whole run and only read afterwards (no locking needed once
// the runtime starts; pass it by const reference).
//
// A flag is true exactly when it was given. An optional field is empty when
// its option was not given; otherwise it holds the value exactly as written on
// the command line: not trimmed, not checked for form, an empty value stays an
// empty string. Deciding what a value means is left to the consumers (settings
// overrides, credential commands, login).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::config {

struct Args {
    // -c / --config CONFIG: path of config.ini instead of the default one.
    std::optional<std::filesystem::path> config;
    // --no-tray: console only, no tray icon.
    bool no_tray = false;
    // --login: interactive console wizard that stores the credentials.
    bool login = false;
    // --login-alternative: fetch the Tipply cookies through a browser.
    bool login_alternative = false;
    // --set-token KLUCZ WARTOŚĆ (repeatable): every value of every occurrence,
    // two per occurrence, in command-line order. The credential command acts
    // only when this holds exactly two values.
    std::optional<std::vector<std::string>> set_token;
    // --status-credentials: print which credentials are stored.
    bool status_credentials = false;
    // --set-se-jwt WARTOSC: StreamElements JWT to store (key se_jwt_token).
    std::optional<std::string> set_se_jwt;
    // --set-se-channelid / --set-se-channel-id WARTOSC (key se_channel_id).
    std::optional<std::string> set_se_channelid;
    // --set-auth-token WARTOSC: Tipply auth_token to store.
    std::optional<std::string> set_auth_token;
    // --set-cf-clearance WARTOSC: Tipply cf_clearance to store.
    std::optional<std::string> set_cf_clearance;
    // --set-receiver-id WARTOSC: Tipply receiver_id to store.
    std::optional<std::string> set_receiver_id;
    // --set-api-key WARTOSC: local API key to store (key api_key).
    std::optional<std::string> set_api_key;
    // --host / --bind ADRES: overrides the API listen host (unchecked text).
    std::optional<std::string> host;
    // --port PORT: overrides the API listen port; parsing guarantees 0..65535.
    std::optional<std::uint16_t> port;

    friend bool operator==(const Args&, const Args&) = default;
};

}  // namespace quorvane::config
