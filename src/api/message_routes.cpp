// The message and delivery routes under /api: status, message pages, the
// newest message (with long polling), test tips and re-sending.
//
// Handlers read their inputs first (query, then body), check the key, then
// read through the API's own read connections (ApiState::reads) and send
// through the StreamElements clients of the sender list. Reads never wait for
// the relays' store connection, which a write may hold for its whole busy
// timeout while the database takes no writes; a page of messages is read and
// written as JSON on the blocking pool (blocking_work.h), so loading large
// pages never holds the runtime's threads. The sending routes write through
// the relays' write-behind list, so a database that takes no writes delays
// their records instead of losing them. They log nothing, notify nothing and
// fire no rules.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/blocking_work.h"
#include "api/poll_wait.h"
#include "api/routes.h"
#include "clients/streamelements.h"
#include "domain/alert.h"
#include "storage/pending_write.h"
#include "util/json.h"
#include "util/number.h"
#include "util/text.h"
#include "util/uuid.h"

namespace quorvane::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kVersion = "1.0.0";

constexpr std::uint64_t kDefaultPageLimit = 1000;
constexpr std::uint64_t kMaxPageLimit = 10000;

constexpr std::uint64_t kDefaultPollSeconds = 30;
constexpr std::uint64_t kMaxPollSeconds = 120;
constexpr auto kPollInterval = std::chrono::milliseconds(500);

constexpr std::int64_t kDefaultTestAmount = 100;  // 1.00 zł
constexpr std::string_view kDefaultTestNickname = "Test API";
constexpr std::string_view kDefaultTestMessage = "Testowa wiadomość z API";
constexpr std::string_view kTestSource = "api";
constexpr std::string_view kResendSource = "resend";
constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kApiKeyRequiredHint = "Ustaw api_key w sekcji [api], aby używać POST /post/test.";

using Kind = storage::PendingWrite::Kind;

Response error(unsigned status, std::string code) {
    return reply(status, ErrorReply{std::move(code), std::nullopt, std::nullopt});
}

Response record_reply(const storage::MessageRecord& record) {
    return Response::json(200, storage::serialize_message_record(record));
}

// The newest stored message; a read failure counts as none.
std::optional<storage::MessageRecord> newest_message(storage::MessageReader& reads) {
    auto page = reads.messages_page(1, 0);
    if (!page || page->empty()) return std::nullopt;
    return std::move(page->front());
}

// Empty, "0", "no" and "false" (after trimming and lower-casing) mean no waiting.
bool wants_wait(const std::optional<std::string>& wait) {
    if (!wait) return false;
    std::string value = util::to_lower_full(util::trim_white_space(*wait));
    return !(value.empty() || value == "0" || value == "no" || value == "false");
}

// ---------------------------------------------------------------- GET /get/status

asio::awaitable<Response> get_status(std::shared_ptr<ApiState> state, Request request) {
    auto query = read_key_query(request);
    if (!query) co_return query.error();
    if (auto refused = require_key(*state, request, query->key)) co_return *refused;

    const std::int64_t count = std::max<std::int64_t>(0, state->reads->count_messages());
    const auto elapsed = std::chrono::steady_clock::now() - state->started;
    const std::int64_t uptime = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());

    nlohmann::json status = nlohmann::json::object();  // keys in ascending order
    status["api"] = "on";
    status["auth"] = !state->settings.api_key.empty();
    status["host"] = state->settings.host;
    status["messages"] = static_cast<std::uint64_t>(count);
    status["port"] = state->settings.port;
    status["uptime_seconds"] = static_cast<std::uint64_t>(uptime);
    status["version"] = kVersion;
    co_return Response::json(200, util::dump_compact(status));
}

// ---------------------------------------------------------------- GET /get/messages

asio::awaitable<Response> get_messages(std::shared_ptr<ApiState> state, Request request) {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> key;
    const QueryField fields[] = {query_field("limit", limit), query_field("offset", offset), query_field("key", key)};
    if (auto failure = read_query(request, fields)) co_return *failure;
    if (auto refused = require_key(*state, request, key)) co_return *refused;

    std::uint64_t page_limit = limit.value_or(kDefaultPageLimit);
    page_limit = std::clamp<std::uint64_t>(page_limit, 1, kMaxPageLimit);

    auto read_page = [reads = *state->reads, page_limit, offset = offset.value_or(0)]() mutable {
        auto page = reads.messages_page(static_cast<std::int64_t>(page_limit), offset);
        if (!page) return error(500, page.error().display());
        std::string body = "[";
        for (std::size_t i = 0; i < page->size(); ++i) {
            if (i > 0) body += ',';
            body += storage::serialize_message_record((*page)[i]);
        }
        body += ']';
        return Response::json(200, std::move(body));
    };
    co_return co_await run_blocking(std::move(read_page));
}

// ---------------------------------------------------------------- GET /get/messages/latest

asio::awaitable<Response> get_messages_latest(std::shared_ptr<ApiState> state, Request request) {
    std::optional<std::string> wait;
    std::optional<std::string> since;
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> key;
    const QueryField fields[] = {query_field("wait", wait), query_field("since", since),
                                 query_field("timeout", timeout), query_field("key", key)};
    if (auto failure = read_query(request, fields)) co_return *failure;
    if (auto refused = require_key(*state, request, key)) co_return *refused;

    std::optional<storage::MessageRecord> newest = newest_message(*state->reads);
    if (!wants_wait(wait)) {
        if (newest) co_return record_reply(*newest);
        co_return error(404, "no_messages");
    }

    const std::uint64_t seconds = std::clamp<std::uint64_t>(timeout.value_or(kDefaultPollSeconds), 1, kMaxPollSeconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::optional<std::string> baseline = since;
    if (!baseline && newest) baseline = newest->id;

    // Each look is a read of its own, never held across the sleep, so a message
    // a relay stores between two looks is seen by the next.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto current = newest_message(*state->reads); current && (!baseline || current->id != *baseline))
            co_return record_reply(*current);
        if (request.poll_wait) {
            // Ended early by the server (client gone, room needed): the timeout's reply.
            if (!co_await request.poll_wait->pause(kPollInterval)) break;
        } else {
            timer.expires_after(kPollInterval);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_return Response::empty(204);
}

// ---------------------------------------------------------------- POST /post/test

struct PostTestPayload {
    std::optional<std::string> nickname;
    std::optional<std::string> message;
    std::optional<double> amount;  // złoty
    std::optional<std::string> user_tag;
};

// The first entry without a tag or with exactly this tag; without a tag, the
// first untagged entry.
const services::SenderEntry* choose_sender(const std::vector<services::SenderEntry>& senders,
                                           const std::optional<std::string>& user_tag) {
    for (const auto& entry : senders) {
        if (!entry.user_tag) return &entry;
        if (user_tag && *entry.user_tag == *user_tag) return &entry;
    }
    return nullptr;
}

asio::awaitable<Response> post_test(std::shared_ptr<ApiState> state, Request request) {
    auto query = read_key_query(request);
    if (!query) co_return query.error();
    PostTestPayload payload;
    const util::FieldSpec fields[] = {
        util::field("nickname", payload.nickname),
        util::field("message", payload.message),
        util::field("amount", payload.amount),
        util::field("user_tag", payload.user_tag),
    };
    if (auto failure = read_json_body(request, "PostTestPayload", fields)) co_return *failure;

    // Test tips reach the streamer's real channel: only a key holder may send them.
    if (state->settings.api_key.empty())
        co_return reply(403, ErrorReply{"api_key_required", std::string(kApiKeyRequiredHint), std::nullopt});
    if (auto refused = require_key(*state, request, query->key)) co_return *refused;

    const services::SenderEntry* sender = choose_sender(state->senders, payload.user_tag);
    if (!sender) co_return error(400, "user_tag_not_found");

    domain::Alert alert;
    alert.id = util::random_uuid_text();
    alert.receiver_id = std::string(kNilUuid);
    alert.nickname = payload.nickname.value_or(std::string(kDefaultTestNickname));
    alert.short_nickname = domain::short_nickname(alert.nickname);
    alert.message = payload.message.value_or(std::string(kDefaultTestMessage));
    alert.source = std::string(kTestSource);
    alert.amount = payload.amount ? util::zloty_to_grosze(*payload.amount) : kDefaultTestAmount;
    alert.created_at = std::chrono::system_clock::now();
    alert.test = true;
    alert.resent = false;

    // The row is a record of the attempt; a failed insert does not stop the tip.
    services::WriteBehind& writes = *state->ledger.writes;
    writes.write(storage::PendingWrite::message(alert, payload.user_tag));

    const std::string id = alert.id;
    storage::PendingWrite outcome = storage::PendingWrite::about(Kind::sent, alert);
    auto sent = co_await clients::send_tip(sender->client, std::move(alert), std::nullopt);
    if (!sent) {
        outcome.kind = Kind::message_failed;
        outcome.text = std::string(storage::kDeliveryFailedError);
        writes.write(std::move(outcome));
        // The reply names the outcome the row records.
        co_return reply(502, ErrorReply{std::string(storage::kDeliveryFailedError), std::nullopt,
                                        sent.error().display_text()});
    }

    writes.write(std::move(outcome));
    if (auto row = state->reads->get_message(id); row && *row) co_return record_reply(**row);
    nlohmann::json fallback = nlohmann::json::object();
    fallback["id"] = id;
    fallback["status"] = "success";
    co_return Response::json(200, util::dump_compact(fallback));
}

// ---------------------------------------------------------------- POST /post/resend

// The stored two-decimal text back to grosze; unreadable text gives 0.
std::int64_t stored_amount_grosze(std::string_view amount) {
    auto value = util::parse_f64(util::trim_white_space(amount));
    return value ? util::zloty_to_grosze(*value) : 0;
}

asio::awaitable<Response> post_resend(std::shared_ptr<ApiState> state, Request request) {
    auto query = read_key_query(request);
    if (!query) co_return query.error();
    std::string id;
    const util::FieldSpec fields[] = {util::field("id", id)};
    if (auto failure = read_json_body(request, "ResendBody", fields)) co_return *failure;
    if (auto refused = require_key(*state, request, query->key)) co_return *refused;

    auto row = state->reads->get_message(id);
    if (!row || !*row) co_return error(404, "not_found");
    if (state->senders.empty()) co_return error(503, "no_client");
    const storage::MessageRecord& record = **row;

    // Re-sending goes through the first sender whatever user the row belongs to.
    domain::Alert alert;
    alert.id = record.id;
    alert.nickname = record.nickname;
    alert.short_nickname = record.nickname;
    alert.message = record.message;
    alert.source = std::string(kResendSource);
    alert.amount = stored_amount_grosze(record.amount);
    alert.test = record.test;
    alert.resent = true;

    // One delivery of an id at a time: while a relay (or another re-send)
    // delivers it, a re-send would double the tip. Taking it also makes a relay
    // that reaches a copy of it wait for this outcome.
    services::ClaimRegistry& claims = *state->ledger.claims;
    if (claims.take(id, services::ClaimRegistry::Holder::resend).status !=
        services::ClaimRegistry::Hold::Status::taken)
        co_return error(409, "in_progress");
    services::HeldClaim hold(claims, id);

    // While writes wait, the re-send is journaled as a claim before its tip,
    // so a stop before its outcome is written leaves it "interrupted" at the
    // next start, never sent again on its own.
    services::WriteBehind& writes = *state->ledger.writes;
    const bool claimed = writes.write_if_waiting(storage::PendingWrite::about(Kind::claim, alert));
    storage::PendingWrite outcome = storage::PendingWrite::about(Kind::resent, alert);
    auto sent = co_await clients::send_tip(state->senders.front().client, std::move(alert), std::nullopt);
    if (!sent) {
        outcome.kind = Kind::release;
        if (claimed) writes.write(std::move(outcome));
        co_return error(502, sent.error().display_text());
    }
    // Recorded as delivered for de-duplication too, so a copy still waiting in a
    // relay's backlog, or Tipply's next copy, is a duplicate. Written before the
    // hold ends, so the registry keeps the id while the write waits.
    writes.write(std::move(outcome));
    hold.finish(services::ClaimRegistry::Outcome::delivered);
    co_return reply(OkReply{});
}

}  // namespace

void add_message_routes(Router& api) {
    api.add("GET", "/get/messages", &get_messages);
    api.add("GET", "/get/status", &get_status);
    api.add("POST", "/post/test", &post_test);
    api.add("POST", "/post/resend", &post_resend);
    api.add("GET", "/get/messages/latest", &get_messages_latest);
}

}  // namespace quorvane::api
