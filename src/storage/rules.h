#pragma once
// The user's rules (when a donation matches a condition, send an HTTP request):
// the records `Rule`, `RuleCondition`, `RuleAction`, their JSON forms, the file
// `macros.json` beside the executable and the shared `RuleStore`.
//
// Matching a rule against an alert and sending its request belong to the relay
// (services/relay); this file only keeps the records.
//
// `RuleStore` is a reference-counted handle: copies share one list guarded by
// one mutex, plus the file path. Any thread may call any operation. A changing
// operation holds the mutex from the change through the end of the file write,
// so changes and writes happen one at a time and in order; a snapshot never sees
// a half-made change. Nothing throws except std::bad_alloc.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quorvane::storage {

// The rules file inside the program's directory.
inline constexpr const char* kRulesFileName = "macros.json";

struct RuleCondition {
    std::string nick_mode;         // "equals": nickname must equal nick_value; else must contain it
    std::string nick_value;
    std::string message_contains;  // when not empty, the message must contain it
    std::optional<double> amount_min;  // złoty, inclusive; none = no lower bound
    std::optional<double> amount_max;  // złoty, inclusive; none = no upper bound

    friend bool operator==(const RuleCondition&, const RuleCondition&) = default;
};

struct RuleAction {
    std::string method;     // "POST" or "PUT"; any other text means GET
    std::string url;
    std::string body_type;  // "json" or "xml" choose the content type of a non-empty body
    std::string body;

    friend bool operator==(const RuleAction&, const RuleAction&) = default;
};

struct Rule {
    std::string id;  // made rules get a random lower-case version-4 UUID; any text is accepted
    std::string name;
    RuleCondition condition;
    RuleAction action;

    friend bool operator==(const Rule&, const Rule&) = default;
};

// The file form of a list: pretty JSON with a two-space indent, members in
// record order, an absent amount as null, floats in the shortest form that reads
// back (10 -> 10.0), no line break after the closing "]"; an empty list is "[]".
std::string rules_to_json(const std::vector<Rule>& rules);

// A list in record member order (id, name, condition, action), compact: the
// form the HTTP interface answers with.
std::string rules_to_compact_json(const std::vector<Rule>& rules);

// Reads the file form: optional JSON white space, one array of rules (each in
// object or array form), optional JSON white space. Any fault (invalid UTF-8,
// invalid JSON, a BOM, nesting deeper than 128, one invalid rule, trailing
// characters) gives none, never a partial list.
std::optional<std::vector<Rule>> parse_rules_file_text(std::string_view text);

// Record readers (object or array form) for the file and for request bodies
// that embed these records; `path` is the member path of `node` ("" at the
// top). Each returns the first problem, in the JSON reader's wording (for
// example "missing field `action`", "invalid length 3, expected struct
// RuleCondition with 5 elements"), or none when `out` was filled.
std::optional<util::JsonError> read_rule_condition(const util::JsonNode& node, const std::string& path,
                                                   RuleCondition& out);
std::optional<util::JsonError> read_rule_action(const util::JsonNode& node, const std::string& path,
                                                RuleAction& out);
std::optional<util::JsonError> read_rule(const util::JsonNode& node, const std::string& path, Rule& out);

// What a changing operation did with the file: `error` holds the system's error
// text when the write failed, "Is a directory (os error 21)" (the change stays
// in the list anyway).
struct SaveOutcome {
    std::optional<std::string> error;
    bool ok() const { return !error; }
};

struct AppendedRule;

class RuleStore {
public:
    // base_dir / "macros.json".
    const std::filesystem::path& path() const;

    struct State;

private:
    friend RuleStore load_rules(const std::filesystem::path& base_dir);
    friend RuleStore make_rule_store(std::filesystem::path path, std::vector<Rule> rules);
    friend std::vector<Rule> rules_snapshot(const RuleStore& store);
    friend AppendedRule append_rule(const RuleStore&, std::string, RuleCondition, RuleAction);
    friend SaveOutcome replace_rule(const RuleStore&, std::string_view, std::string, RuleCondition, RuleAction);
    friend SaveOutcome remove_rule(const RuleStore&, std::string_view);
    explicit RuleStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Builds the store from base_dir / "macros.json". Never fails: a missing,
// unreadable or invalid file gives an empty list; nothing is logged and the file
// is not rewritten.
RuleStore load_rules(const std::filesystem::path& base_dir);

// A store over `path` holding `rules` (no file is read).
RuleStore make_rule_store(std::filesystem::path path, std::vector<Rule> rules);

// A copy of the current list (the mutex is held only while copying).
std::vector<Rule> rules_snapshot(const RuleStore& store);

struct AppendedRule {
    Rule rule;
    SaveOutcome saved;
};

// Appends a rule with a new random version-4 UUID as its id, creates the file's
// directory (failure ignored) and rewrites the file.
AppendedRule append_rule(const RuleStore& store, std::string name, RuleCondition condition, RuleAction action);

// Replaces the first rule whose id equals `id` byte for byte (later rules with
// the same id stay); appends such a rule when none has it. Then rewrites the file.
SaveOutcome replace_rule(const RuleStore& store, std::string_view id, std::string name,
                         RuleCondition condition, RuleAction action);

// Removes every rule whose id equals `id`; rewrites the file also when none did.
SaveOutcome remove_rule(const RuleStore& store, std::string_view id);

}  // namespace quorvane::storage
