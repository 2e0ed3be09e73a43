/*
 * Keeps the user's rules as one list in memory, shared by every copy of a RuleStore, and mirrors
 * it in a JSON file. load_rules reads the whole file, checks its UTF-8, parses it and reads each
 * array element with read_rule; any fault drops the whole list. Each change takes the store's
 * mutex, edits the list, then serialises the entire list with rules_to_json and swaps it in
 * through replace_file (temporary file, fsync, rename). A failed write is only reported in
 * SaveOutcome: the edited list stays in memory, so the file can lag behind it until the next
 * successful save.
 */
#include "storage/rules.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/os_error.h"
#include "util/text.h"
#include "util/uuid.h"

namespace quorvane::storage {

// Held through a shared_ptr by every RuleStore copy. `path` is const and set once, so path() reads
// it without the mutex; `rules` is only touched under `mutex`.
struct RuleStore::State {
    State(std::filesystem::path path, std::vector<Rule> rules) : path(std::move(path)), rules(std::move(rules)) {}

    const std::filesystem::path path;
    std::mutex mutex;         // guards `rules`; held by a change through the end of its file write
    std::vector<Rule> rules;
};

// ---- Records and their JSON forms -----------------------------------------

std::optional<util::JsonError> read_rule_condition(const util::JsonNode& node, const std::string& path,
                                                   RuleCondition& out) {
    // Each entry ties a JSON member name to a member of `out`, so read_record fills `out` in place
    // and reports the first problem it meets.
    const util::FieldSpec fields[] = {
        util::field("nick_mode", out.nick_mode),
        util::field("nick_value", out.nick_value),
        util::field("message_contains", out.message_contains),
        util::field("amount_min", out.amount_min),
        util::field("amount_max", out.amount_max),
    };
    return util::read_record(node, path, "RuleCondition", fields);
}

std::optional<util::JsonError> read_rule_action(const util::JsonNode& node, const std::string& path,
                                                RuleAction& out) {
    const util::FieldSpec fields[] = {
        util::field("method", out.method),
        util::field("url", out.url),
        util::field("body_type", out.body_type),
        util::field("body", out.body),
    };
    return util::read_record(node, path, "RuleAction", fields);
}

std::optional<util::JsonError> read_rule(const util::JsonNode& node, const std::string& path, Rule& out) {
    const util::FieldSpec fields[] = {
        util::field("id", out.id),
        util::field("name", out.name),
        util::record_field("condition",
                           [&out](const util::JsonNode& value, const std::string& at) {
                               return read_rule_condition(value, at, out.condition);
                           }),
        util::record_field("action",
                           [&out](const util::JsonNode& value, const std::string& at) {
                               return read_rule_action(value, at, out.action);
                           }),
    };
    return util::read_record(node, path, "Rule", fields);
}

namespace {

// An absent bound is written as JSON null, the form the reader takes back as an empty optional.
nlohmann::ordered_json optional_number(const std::optional<double>& value) {
    if (!value) return nullptr;
    return *value;
}

// ordered_json keeps keys in insertion order, so these assignments fix the member order of every
// written rule: id, name, condition, action, and within each record the order shown.
nlohmann::ordered_json rule_to_json(const Rule& rule) {
    nlohmann::ordered_json condition = nlohmann::ordered_json::object();
    condition["nick_mode"] = rule.condition.nick_mode;
    condition["nick_value"] = rule.condition.nick_value;
    condition["message_contains"] = rule.condition.message_contains;
    condition["amount_min"] = optional_number(rule.condition.amount_min);
    condition["amount_max"] = optional_number(rule.condition.amount_max);

    nlohmann::ordered_json action = nlohmann::ordered_json::object();
    action["method"] = rule.action.method;
    action["url"] = rule.action.url;
    action["body_type"] = rule.action.body_type;
    action["body"] = rule.action.body;

    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["id"] = rule.id;
    object["name"] = rule.name;
    object["condition"] = std::move(condition);
    object["action"] = std::move(action);
    return object;
}

}  // namespace

namespace {

nlohmann::ordered_json rule_list(const std::vector<Rule>& rules) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Rule& rule : rules) list.push_back(rule_to_json(rule));
    return list;
}

}  // namespace

std::string rules_to_json(const std::vector<Rule>& rules) { return util::dump_pretty(rule_list(rules)); }

std::string rules_to_compact_json(const std::vector<Rule>& rules) { return util::dump_compact(rule_list(rules)); }

std::optional<std::vector<Rule>> parse_rules_file_text(std::string_view text) {
    // UTF-8 is checked before parsing, so one bad byte anywhere rejects the whole file rather than
    // part of it.
    if (!util::is_valid_utf8(text)) return std::nullopt;
    auto tree = util::parse_json_tree(text);
    if (!tree) return std::nullopt;
    std::vector<Rule> rules;
    // A rule is kept only when it read without a problem; returning the problem lets read_sequence
    // stop at the first faulty element.
    auto failed = util::read_sequence(*tree, "", [&rules](const util::JsonNode& value, const std::string& path) {
        Rule rule;
        auto problem = read_rule(value, path, rule);
        if (!problem) rules.push_back(std::move(rule));
        return problem;
    });
    // Any faulty element discards the rules already read, so the caller gets a whole list or none.
    if (failed) return std::nullopt;
    return rules;
}

// ---- The file --------------------------------------------------------------

namespace {

// The whole file, or none on any failure (a directory included).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    // Opening a directory read-only succeeds on Linux; its first read then fails with EISDIR, and
    // the n < 0 branch turns that into none.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Replaces `path` with `content` through a temporary file in the same
// directory and a rename, so a reader (or a crash) never sees half a file. A
// new file gets mode 0600 (rules may carry tokens in their URLs and bodies);
// an existing one keeps its mode. Returns the system's error text on failure.
std::optional<std::string> replace_file(const std::filesystem::path& path, const std::string& content) {
    // 0600 unless a regular file already exists at `path`, in which case its permission bits
    // (including setuid, setgid and sticky, hence 07777) are carried over.
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat existing {};
    // A directory at `path` keeps the 0600 default; the rename below then fails, which is how "Is
    // a directory (os error 21)" reaches SaveOutcome.
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;

    std::string temp_name = path.native() + ".tmp-XXXXXX";
    // mkostemp replaces the six X characters in `temp_name` in place, which is why the string's
    // writable buffer is passed; `temp_name` then holds the real name used for fchmod, unlink and
    // rename.
    const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return util::os_error_text(errno);

    auto fail = [&](int error) -> std::optional<std::string> {
        ::close(fd);
        ::unlink(temp_name.c_str());
        return util::os_error_text(error);
    };
    // fchmod is only needed when the wanted mode differs from the 0600 mkostemp gave: for an
    // existing 0644 file it sets 0644, for a new file it is skipped.
    if ((mode & 07777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd, mode) != 0) return fail(errno);
    std::size_t written = 0;
    // write may store fewer bytes than asked, so the loop continues from `written` until the whole
    // content is out.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        written += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before the rename, so after a crash the name points either to the
    // old file or to the complete new one.
    if (::fsync(fd) != 0) return fail(errno);
    // `fail` is not used here because it would close `fd` a second time; the temporary file is
    // still removed.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp_name.c_str());
        return util::os_error_text(error);
    }
    // The rename swaps the name atomically, which requires the temporary file to sit on the same
    // filesystem, hence its place beside `path`.
    if (::rename(temp_name.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp_name.c_str());
        return util::os_error_text(error);
    }
    return std::nullopt;
}

// Writes the list to the store's file; the caller holds the store's mutex.
SaveOutcome save_rules_locked(const RuleStore::State& state) {
    // Every save rewrites the whole list, not just the changed rule.
    return SaveOutcome{replace_file(state.path, rules_to_json(state.rules))};
}

void create_parent_directory(const std::filesystem::path& path) {
    const auto dir = path.parent_path();
    if (dir.empty()) return;
    // Failure is deliberately ignored; a directory that could not be made shows up as the error of
    // the following file write.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
}

}  // namespace

// ---- The store -------------------------------------------------------------

const std::filesystem::path& RuleStore::path() const {
    return state_->path;
}

RuleStore make_rule_store(std::filesystem::path path, std::vector<Rule> rules) {
    return RuleStore(std::make_shared<RuleStore::State>(std::move(path), std::move(rules)));
}

// A status error (for example no permission on the directory), a missing file, an unreadable file
// or an invalid one all leave `rules` empty; the file is never written here.
RuleStore load_rules(const std::filesystem::path& base_dir) {
    auto path = base_dir / kRulesFileName;
    std::vector<Rule> rules;
    std::error_code status_error;
    const auto status = std::filesystem::status(path, status_error);
    if (!status_error && std::filesystem::exists(status)) {
        if (auto text = read_whole_file(path)) {
            if (auto parsed = parse_rules_file_text(*text)) rules = std::move(*parsed);
        }
    }
    return make_rule_store(std::move(path), std::move(rules));
}

std::vector<Rule> rules_snapshot(const RuleStore& store) {
    std::lock_guard lock(store.state_->mutex);
    return store.state_->rules;
}

AppendedRule append_rule(const RuleStore& store, std::string name, RuleCondition condition, RuleAction action) {
    RuleStore::State& state = *store.state_;
    // The list receives a copy of `rule`, so the original can still be moved into the returned
    // AppendedRule.
    Rule rule{util::random_uuid_text(), std::move(name), std::move(condition), std::move(action)};
    std::lock_guard lock(state.mutex);
    // The rule goes into the list before the save, so it stays there even when the write fails.
    state.rules.push_back(rule);
    create_parent_directory(state.path);
    return AppendedRule{std::move(rule), save_rules_locked(state)};
}

SaveOutcome replace_rule(const RuleStore& store, std::string_view id, std::string name, RuleCondition condition,
                         RuleAction action) {
    RuleStore::State& state = *store.state_;
    Rule rule{std::string(id), std::move(name), std::move(condition), std::move(action)};
    std::lock_guard lock(state.mutex);
    bool replaced = false;
    // Only the first rule with a matching id is replaced; the loop stops there.
    for (Rule& existing : state.rules) {
        if (existing.id == id) {
            existing = std::move(rule);
            replaced = true;
            break;
        }
    }
    // No rule has the id, so the new rule is appended under the caller's id.
    if (!replaced) state.rules.push_back(std::move(rule));
    return save_rules_locked(state);
}

SaveOutcome remove_rule(const RuleStore& store, std::string_view id) {
    RuleStore::State& state = *store.state_;
    std::lock_guard lock(state.mutex);
    // Every rule with the id is removed; the file is rewritten even when nothing matched.
    std::erase_if(state.rules, [id](const Rule& rule) { return rule.id == id; });
    return save_rules_locked(state);
}

}  // namespace quorvane::storage
