#pragma once
// The user's rules at work: whether a rule's condition matches an alert, and the
// one HTTP request of a matching rule.
//
// A rule action is fire-and-forget: `fire_rule_actions` spawns one detached task
// per matching rule, each with an HTTP client of its own, and returns at once.
// The request is sent once; its outcome (any status, a network error, an URL that
// does not parse, the 30 s whole-request limit running out, a client that cannot
// be built) is dropped without a log line, so a broken rule target can neither
// delay nor harm the relay. Nothing of the alert is filled into the request.
//
// Threads: `rule_matches` is pure. The spawned tasks run on the given executor,
// concurrently with the relay and with each other, in no fixed order.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/alert.h"
#include "net/http_client.h"
#include "storage/rules.h"

namespace quorvane::services {

// Whole-request limit of one rule action: a target that never answers holds its
// connection no longer than this.
inline constexpr std::chrono::seconds kRuleActionTimeLimit{30};

// Nickname ("equals" exactly: byte equality with short_nickname; any other mode:
// byte substring, empty value passes), message_contains (byte substring of the
// message, case kept; empty passes), and the inclusive złoty bounds.
bool rule_matches(const storage::RuleCondition& condition, const domain::Alert& alert);

// The HTTP method of a rule: exactly "POST" or "PUT", anything else GET.
std::string rule_http_method(const std::string& method);

// Sends one rule request with `client` and drops its outcome. A non-empty body
// goes with Content-Type application/json ("json") or application/xml ("xml"),
// or none for any other body type; an empty body sends neither.
boost::asio::awaitable<void> send_rule_action(std::string method, std::string url, std::string body_type,
                                              std::string body, std::shared_ptr<const net::HttpClient> client);

// The client of one rule action: no default headers, standard certificate
// validation without pins, and kRuleActionTimeLimit. None when it cannot be
// built (the action is then skipped).
std::shared_ptr<const net::HttpClient> make_rule_action_client();

// Spawns send_rule_action as a detached task on `executor` for every rule of
// `rules`, in list order, whose condition matches `alert`.
void fire_rule_actions(const boost::asio::any_io_executor& executor, const std::vector<storage::Rule>& rules,
                       const domain::Alert& alert);

}  // namespace quorvane::services
