/*
 * Checks each rule's condition against an alert and, for each match, spawns a detached HTTP
 * request built from the rule's action, on a client of its own limited to kRuleActionTimeLimit. A
 * match needs the nickname, the message text and the amount in złoty to pass; each request's
 * outcome and any exception it throws are dropped.
 */
#include "services/rule_actions.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "util/number.h"

namespace quorvane::services {

bool rule_matches(const storage::RuleCondition& condition, const domain::Alert& alert) {
    // Any nick_mode other than "equals" matches by substring, so an empty nick_value there matches
    // every nickname.
    if (condition.nick_mode == "equals") {
        if (alert.short_nickname != condition.nick_value) return false;
    } else if (alert.short_nickname.find(condition.nick_value) == std::string::npos) {
        return false;
    }
    if (!condition.message_contains.empty() && alert.message.find(condition.message_contains) == std::string::npos)
        return false;
    const double zloty = util::grosze_to_zloty(alert.amount);
    // Both bounds are inclusive: with amount_min 10, an alert of exactly 10 zł passes, since only
    // a minimum above the amount rejects it.
    if (condition.amount_min && *condition.amount_min > zloty) return false;
    if (condition.amount_max && zloty > *condition.amount_max) return false;
    return true;
}

std::string rule_http_method(const std::string& method) {
    // The comparison is case-sensitive, so "post" or an empty method falls back to GET.
    if (method == "POST" || method == "PUT") return method;
    return "GET";
}

boost::asio::awaitable<void> send_rule_action(std::string method, std::string url, std::string body_type,
                                              std::string body, std::shared_ptr<const net::HttpClient> client) {
    net::HttpHeaders headers;
    // A Content-Type is set only for a non-empty body of type json or xml; any other type sends
    // none.
    if (!body.empty()) {
        if (body_type == "json") headers.push_back({"Content-Type", "application/json"});
        else if (body_type == "xml") headers.push_back({"Content-Type", "application/xml"});
    }
    try {
        // The outcome is dropped whatever it is: a rule never reports anything.
        (void)co_await client->request(rule_http_method(method), std::move(url), std::move(headers),
                                       std::move(body));
    } catch (const std::exception&) {
        // Nothing may escape a detached rule task, not even a fault of the client.
    }
}

std::shared_ptr<const net::HttpClient> make_rule_action_client() {
    net::HttpClientOptions options;
    options.timeout = kRuleActionTimeLimit;
    auto client = net::HttpClient::create(std::move(options));
    if (!client) return nullptr;
    return *client;
}

void fire_rule_actions(const boost::asio::any_io_executor& executor, const std::vector<storage::Rule>& rules,
                       const domain::Alert& alert) {
    for (const auto& rule : rules) {
        if (!rule_matches(rule.condition, alert)) continue;
        // Each matching rule gets its own client, held by its task through the shared pointer; a
        // rule whose client cannot be made is skipped without a log line.
        auto client = make_rule_action_client();
        if (!client) continue;
        boost::asio::co_spawn(executor,
                              send_rule_action(rule.action.method, rule.action.url, rule.action.body_type,
                                               rule.action.body, std::move(client)),
                              boost::asio::detached);
    }
}

}  // namespace quorvane::services
