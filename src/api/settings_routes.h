#pragma once
// The routes through which local clients (the control panel first of all)
// change the program, all under /api:
//   GET  /settings/test-alerts   {"enabled":bool}            (the shared flag)
//   POST /settings/test-alerts   {"enabled":bool} -> ok       (memory only, at once)
//   GET  /setup/config           {"content":text}             404 "not_found"
//   POST /setup/config           {"content":text} -> ok       500 {"error":<system text>}
//   POST /setup/secret           {"key","value"} -> ok        400 "invalid_key", 500 store text
//   GET  /rules                  [Rule...] (record member order)
//   POST /rules                  RuleBody -> the new Rule (keys ascending), 500 write text
//   PUT  /rules/{id}             RuleBody -> ok (replace first or append), 500 write text
//   DELETE /rules/{id}           ok (remove every match), 500 write text
// Every handler reads its query (KeyQuery) and body first (reading failures
// get the reader's reply), then checks the API key (401), then works.
//
// The configuration and the secrets only take effect at the next start; the
// test-alert flag and the rules act on the running relays at once. A rule
// change whose file write fails stays in the running list.
//
// The handlers are synchronous: they block on the rule list's mutex, the file
// writes and the secret store, which is what the server's worker threads are
// for. Any thread may call them; the state is shared as state.h describes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "api/state.h"
#include "storage/rules.h"

namespace quorvane::api {

Response get_settings_test_alerts(const ApiState& state, const Request& request);
Response post_settings_test_alerts(const ApiState& state, const Request& request);
Response get_setup_config(const ApiState& state, const Request& request);
Response post_setup_config(const ApiState& state, const Request& request);
Response post_setup_secret(const ApiState& state, const Request& request);
Response get_rules(const ApiState& state, const Request& request);
Response post_rules(const ApiState& state, const Request& request);
Response put_rule(const ApiState& state, const Request& request);     // path_param: the id
Response delete_rule(const ApiState& state, const Request& request);  // path_param: the id

// The six credentials the secret route may write (exact, lower case):
// api_key, auth_token, receiver_id, se_jwt_token, cf_clearance, se_channel_id.
bool is_settable_secret_key(std::string_view key);

// The whole configuration file as text; none when it is missing, not a regular
// file, unreadable or not valid UTF-8 (a byte-order mark is kept).
std::optional<std::string> read_config_file(const std::filesystem::path& path);

// Replaces the configuration file with `content`: written to a temporary file
// in the same directory, flushed, then renamed over the file (through a
// symbolic link, its target is replaced). A new file gets mode 0600; an
// existing one keeps its mode. When the directory refuses new files but the
// file itself is writable, the file is rewritten in place instead. No
// directory is created. Returns the error text ("<system description> (os
// error N)") on failure, none on success.
std::optional<std::string> write_config_file(const std::filesystem::path& path, std::string_view content);

// Compact JSON of a rule list, members in record order (id, name, condition,
// action); an absent amount is null, a whole amount keeps ".0".
std::string rule_list_json(const std::vector<storage::Rule>& rules);

// Compact JSON of one rule with its keys in ascending order at every level.
std::string new_rule_json(const storage::Rule& rule);

}  // namespace quorvane::api
