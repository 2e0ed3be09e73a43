/*
 * Implements the /api handlers for the test-alert flag, the configuration file, the secret store
 * and the rule list, plus the file routines behind them. Each handler reads its query key first,
 * then its JSON body, then calls require_key, and only then touches the shared ApiState. Malformed
 * input therefore gets the reader's reply before any 401. Configuration reads open with O_NONBLOCK
 * and accept only regular files holding valid UTF-8. Writes go to a temporary sibling that is
 * flushed and renamed over the target; when the directory refuses new files, the file is rewritten
 * in place instead. add_settings_routes wraps each synchronous handler in run_handler so the
 * router can await it.
 */
#include "api/settings_routes.h"

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "api/routes.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/text.h"

namespace quorvane::api {
namespace {

using util::os_error_text;

// The only names post_setup_secret passes on to the secret store; is_settable_secret_key matches
// them exactly, so "API_KEY" or "api_key " is refused.
constexpr std::array<std::string_view, 6> kSettableSecrets = {
    "api_key", "auth_token", "receiver_id", "se_jwt_token", "cf_clearance", "se_channel_id",
};

// ---- Files -----------------------------------------------------------------

// Closes a descriptor on every path out of a function.
class Fd {
public:
    // Takes ownership of `fd`. A negative value (open's -1 on failure) owns nothing, so a failed
    // open can be wrapped before it is checked.
    explicit Fd(int fd) : fd_(fd) {}
    // Skipped after close_checked, which leaves -1 behind, so a descriptor is never closed twice.
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so exactly one object closes each descriptor.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports close's own failure (a delayed write error).
    int close_checked() {
        const int result = ::close(fd_);
        // Reset even when close fails, so the destructor does not close the same number again; the
        // number may already belong to another file by then.
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Writes every byte; 0 or the errno of the failing write.
int write_all(int fd, std::string_view content) {
    // Counts bytes already accepted, so a short write resumes where it stopped.
    std::size_t written = 0;
    while (written < content.size()) {
        // A short write of 10 of 100 bytes moves `written` to 10, and the next call sends the
        // remaining 90 from offset 10.
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        // A write interrupted by a signal before sending anything is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// The file that a write through `path` replaces: the final target when `path`
// is a symbolic link (so the user's link stays a link), else `path` itself.
std::filesystem::path write_target(const std::filesystem::path& path) {
    // The error_code overloads throw nothing. If symlink_status fails, the resulting status is not
    // a symbolic link, so `path` itself is returned.
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
    // Follows the whole chain of links, so a link to a link yields the last file. If resolution
    // fails, the link path is used as it stands.
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved;
}

// Rewrites an existing file in place (open, truncate, write).
std::optional<std::string> rewrite_in_place(const std::filesystem::path& path, std::string_view content) {
    // Without O_CREAT the file must already exist. O_TRUNC empties it before the new bytes are
    // written, unlike the rename path in write_config_file.
    Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid()) return os_error_text(errno);
    if (const int error = write_all(fd.get(), content)) return os_error_text(error);
    // fsync reports errors from reaching storage that write alone can leave unreported.
    if (::fsync(fd.get()) != 0) return os_error_text(errno);
    // close_checked turns a delayed write error reported by close into a failure text.
    if (const int error = fd.close_checked()) return os_error_text(error);
    return std::nullopt;
}

// ---- Replies -----------------------------------------------------------------

Response not_found_reply() { return reply(404, ErrorReply{"not_found", std::nullopt, std::nullopt}); }

// The OS or store text becomes the 500 reply's error member.
Response failure_reply(std::string text) { return reply(500, ErrorReply{std::move(text), std::nullopt, std::nullopt}); }

// An absent amount becomes JSON null; a present one becomes the number itself.
nlohmann::json optional_amount(const std::optional<double>& amount) {
    if (!amount) return nullptr;
    return *amount;
}

// ---- Request bodies ------------------------------------------------------------

// The rule members of POST /rules and PUT /rules/{id}; an "id" and any other
// member (the panel's page-only "type", "tagPos", "tagFmt", "reorder", "to") are
// ignored.
struct RuleBody {
    std::string name;
    storage::RuleCondition condition;
    storage::RuleAction action;
};

// Each lambda fills its member of `body` and hands the record's path to the storage reader.
// read_json_body returns the reply for the first failure, or none once every field is read.
std::optional<Response> read_rule_body(const Request& request, RuleBody& body) {
    const util::FieldSpec fields[] = {
        util::field("name", body.name),
        util::record_field("condition",
                           [&body](const util::JsonNode& value, const std::string& path) {
                               return storage::read_rule_condition(value, path, body.condition);
                           }),
        util::record_field("action",
                           [&body](const util::JsonNode& value, const std::string& path) {
                               return storage::read_rule_action(value, path, body.action);
                           }),
    };
    return read_json_body(request, "RuleBody", fields);
}

// Reads the query's `key` parameter; the reader's reply when the query is unreadable.
std::optional<Response> read_key(const Request& request, std::optional<std::string>& key) {
    // read_key_query yields either the parsed query or the reply to send; that reply is passed
    // straight back to the handler.
    auto query = read_key_query(request);
    if (!query) return query.error();
    key = std::move(query->key);
    return std::nullopt;
}

// The route path's id (the router always sets it for "{id}" routes).
const std::string& path_id(const Request& request) {
    // A function-local static keeps the returned reference valid after the call. A request without
    // a path parameter yields the empty id.
    static const std::string none;
    return request.path_param ? *request.path_param : none;
}

// ---- Route glue ------------------------------------------------------------------

using SyncHandler = Response (*)(const ApiState&, const Request&);

// The handlers do blocking work only; each runs to its end on the request's task.
template <SyncHandler handler>
boost::asio::awaitable<Response> run_handler(std::shared_ptr<ApiState> state, Request request) {
    // The handler runs to completion inside the coroutine. The shared_ptr keeps the state alive
    // for the call, and the coroutine frame owns the request.
    co_return handler(*state, request);
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------

bool is_settable_secret_key(std::string_view key) {
    // A linear scan over the six allowed names with exact, case-sensitive comparison.
    for (std::string_view allowed : kSettableSecrets)
        if (key == allowed) return true;
    return false;
}

std::optional<std::string> read_config_file(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO in the file's place must not stall the request.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // A missing or unopenable file gives none, which get_setup_config turns into 404.
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    // fstat checks the descriptor that will be read, not the path again, so a directory, FIFO or
    // device behind the name is refused.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string content;
    // The file is read in 16 KiB chunks, each appended, until read returns 0 at end of file.
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried; any other read error gives none.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes that are not valid UTF-8 give none, because the text is sent back inside a JSON
    // string.
    if (!util::is_valid_utf8(content)) return std::nullopt;
    return content;
}

std::optional<std::string> write_config_file(const std::filesystem::path& path, std::string_view content) {
    // Resolving a link first puts the temporary file beside the real file, so the rename replaces
    // that file and the user's link stays a link.
    const std::filesystem::path target = write_target(path);

    // The configuration names the user's secrets' neighbours (hosts, ports):
    // a new file is the user's alone; an existing one keeps what the user chose.
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat existing {};
    // `exists` also decides the in-place fallback below when the temporary file cannot be created.
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits:
    // st_mode 0100644 becomes 0644.
    if (exists && S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;

    // mkostemp replaces the six X characters with a unique suffix. Placing the file in the
    // target's directory keeps the later rename on one filesystem.
    std::string temp_name = target.native() + ".tmp-XXXXXX";
    const int temp_fd = ::mkostemp(temp_name.data(), O_CLOEXEC);  // created with mode 0600
    if (temp_fd < 0) {
        // errno is saved at once, because later calls may overwrite it.
        const int error = errno;
        // A directory that refuses new files may still hold a writable file.
        if ((error == EACCES || error == EPERM) && exists && S_ISREG(existing.st_mode))
            return rewrite_in_place(target, content);
        return os_error_text(error);
    }
    Fd fd(temp_fd);
    // Every failure after creation removes the temporary file, and the error captured beforehand
    // is what gets reported.
    auto fail = [&temp_name](int error) -> std::optional<std::string> {
        ::unlink(temp_name.c_str());
        return os_error_text(error);
    };
    // fchmod is needed only when the wanted mode differs from the 0600 that mkostemp gives, for
    // example an existing 0644 file.
    if (mode != (S_IRUSR | S_IWUSR) && ::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (const int error = write_all(fd.get(), content)) return fail(error);
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Closing before the rename surfaces delayed write errors while the old file is still
    // untouched.
    if (const int error = fd.close_checked()) return fail(error);
    // rename replaces the target in one step. On failure the old file stays and the temporary is
    // removed. The Fd has already been closed, so its destructor does nothing.
    if (::rename(temp_name.c_str(), target.c_str()) != 0) return fail(errno);
    return std::nullopt;
}

std::string rule_list_json(const std::vector<storage::Rule>& rules) { return storage::rules_to_compact_json(rules); }

std::string new_rule_json(const storage::Rule& rule) {
    // The default nlohmann::json object keeps its keys in a sorted map, so "action" comes before
    // "condition" and "amount_max" before "amount_min".
    nlohmann::json object = nlohmann::json::object();  // keys kept in ascending order
    object["id"] = rule.id;
    object["name"] = rule.name;
    object["condition"] = {
        {"nick_mode", rule.condition.nick_mode},
        {"nick_value", rule.condition.nick_value},
        {"message_contains", rule.condition.message_contains},
        {"amount_min", optional_amount(rule.condition.amount_min)},
        {"amount_max", optional_amount(rule.condition.amount_max)},
    };
    object["action"] = {
        {"method", rule.action.method},
        {"url", rule.action.url},
        {"body_type", rule.action.body_type},
        {"body", rule.action.body},
    };
    return util::dump_compact(object);
}

// ---- Handlers --------------------------------------------------------------------

Response get_settings_test_alerts(const ApiState& state, const Request& request) {
    std::optional<std::string> key;
    // The query key is read before the check; an unreadable query gets the reader's reply, not
    // 401.
    if (auto failure = read_key(request, key)) return *std::move(failure);
    if (auto refused = require_key(state, request, key)) return *std::move(refused);
    // The flag is an atomic shared with the relays, so a plain load needs no lock.
    nlohmann::json object = {{"enabled", state.test_alerts->load()}};
    return Response::json(200, util::dump_compact(object));
}

Response post_settings_test_alerts(const ApiState& state, const Request& request) {
    std::optional<std::string> key;
    if (auto failure = read_key(request, key)) return *std::move(failure);
    bool enabled = false;
    const util::FieldSpec fields[] = {util::field("enabled", enabled)};
    // The body is parsed before the key check, so a malformed body gets the reader's reply even
    // from an unauthorised caller.
    if (auto failure = read_json_body(request, "TestAlertsBody", fields)) return *std::move(failure);
    if (auto refused = require_key(state, request, key)) return *std::move(refused);
    state.test_alerts->store(enabled);
    return reply(OkReply{});
}

Response get_setup_config(const ApiState& state, const Request& request) {
    std::optional<std::string> key;
    if (auto failure = read_key(request, key)) return *std::move(failure);
    if (auto refused = require_key(state, request, key)) return *std::move(refused);
    // Every reason read_config_file gives none (missing, not regular, unreadable, bad UTF-8)
    // becomes the same 404.
    auto content = read_config_file(state.config_path);
    if (!content) return not_found_reply();
    nlohmann::json object = {{"content", std::move(*content)}};
    return Response::json(200, util::dump_compact(object));
}

Response post_setup_config(const ApiState& state, const Request& request) {
    std::optional<std::string> key;
    if (auto failure = read_key(request, key)) return *std::move(failure);
    std::string content;
    const util::FieldSpec fields[] = {util::field("content", content)};
    if (auto failure = read_json_body(request, "ConfigBody", fields)) return *std::move(failure);
    if (auto refused = require_key(state, request, key)) return *std::move(refused);
    // Only a write failure is reported (500 with the system text); success returns the ok reply.
    if (auto error = write_config_file(state.config_path, content)) return failure_reply(std::move(*error));
    return reply(OkReply{});
}

Response post_setup_secret(const ApiState& state, const Request& request) {
    std::optional<std::string> key;
    if (auto failure = read_key(request, key)) return *std::move(failure);
    std::string secret_key;
    std::string value;
    const util::FieldSpec fields[] = {util::field("key", secret_key), util::field("value", value)};
    if (auto failure = read_json_body(request, "SecretBody", fields)) return *std::move(failure);
    if (auto refused = require_key(state, request, key)) return *std::move(refused);
    // The allowed-name check runs after authorisation, so an unauthorised caller gets 401 whatever
    // name it sends.
    if (!is_settable_secret_key(secret_key)) return reply(400, ErrorReply{"invalid_key", std::nullopt, std::nullopt});
    // The store's result carries its error text on failure, which becomes the 500 body.
    auto written = state.secrets->set(secret_key, value);
    if (!written) return failure_reply(written.error());
    return reply(OkReply{});
}

Response get_rules(const ApiState& state, const Request& request) {
    std::optional<std::string> key;
    if (auto failure = read_key(request, key)) return *std::move(failure);
    if (auto refused = require_key(state, request, key)) return *std::move(refused);
    // The reply is serialised from storage::rules_snapshot of the shared rule store.
    return Response::json(200, rule_list_json(storage::rules_snapshot(state.rules)));
}

Response post_rules(const ApiState& state, const Request& request) {
    std::optional<std::string> key;
    if (auto failure = read_key(request, key)) return *std::move(failure);
    RuleBody body;
    if (auto failure = read_rule_body(request, body)) return *std::move(failure);
    if (auto refused = require_key(state, request, key)) return *std::move(refused);
    // append_rule returns both the new rule and the save outcome; only a failed save changes the
    // reply.
    auto appended =
        storage::append_rule(state.rules, std::move(body.name), std::move(body.condition), std::move(body.action));
    if (!appended.saved.ok()) return failure_reply(std::move(*appended.saved.error));
    return Response::json(200, new_rule_json(appended.rule));
}

Response put_rule(const ApiState& state, const Request& request) {
    std::optional<std::string> key;
    if (auto failure = read_key(request, key)) return *std::move(failure);
    RuleBody body;
    if (auto failure = read_rule_body(request, body)) return *std::move(failure);
    if (auto refused = require_key(state, request, key)) return *std::move(refused);
    // path_id yields the route's id, or the empty id when none was set.
    auto saved = storage::replace_rule(state.rules, path_id(request), std::move(body.name), std::move(body.condition),
                                       std::move(body.action));
    if (!saved.ok()) return failure_reply(std::move(*saved.error));
    return reply(OkReply{});
}

Response delete_rule(const ApiState& state, const Request& request) {
    std::optional<std::string> key;
    if (auto failure = read_key(request, key)) return *std::move(failure);
    if (auto refused = require_key(state, request, key)) return *std::move(refused);
    auto saved = storage::remove_rule(state.rules, path_id(request));
    if (!saved.ok()) return failure_reply(std::move(*saved.error));
    return reply(OkReply{});
}

// Each route registers one run_handler instantiation. The "{id}" routes receive their id through
// path_param.
void add_settings_routes(Router& api) {
    api.add("GET", "/settings/test-alerts", run_handler<&get_settings_test_alerts>);
    api.add("POST", "/settings/test-alerts", run_handler<&post_settings_test_alerts>);
    api.add("GET", "/setup/config", run_handler<&get_setup_config>);
    api.add("POST", "/setup/config", run_handler<&post_setup_config>);
    api.add("POST", "/setup/secret", run_handler<&post_setup_secret>);
    api.add("GET", "/rules", run_handler<&get_rules>);
    api.add("POST", "/rules", run_handler<&post_rules>);
    api.add("DELETE", "/rules/{id}", run_handler<&delete_rule>);
    api.add("PUT", "/rules/{id}", run_handler<&put_rule>);
}

}  // namespace quorvane::api
