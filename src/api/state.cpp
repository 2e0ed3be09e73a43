/*
 * Implements the API key check shared by every /api route. is_authorised tries X-API-Key, then a
 * Bearer Authorization header, then the query key. require_key turns a refusal into the 401 reply.
 */
#include "api/state.h"

#include "util/text.h"

namespace quorvane::api {
namespace {

// Sent as the hint member of every 401 reply.
constexpr std::string_view kUnauthorizedHint = "Podaj klucz w nagłówku X-API-Key lub w parametrze key.";
// Matched byte for byte, so "bearer " in lower case is not accepted.
constexpr std::string_view kBearerPrefix = "Bearer ";

// Bytes 32..126 and TAB: what a header value may carry to be compared at all.
bool is_visible_ascii(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    return true;
}

// Equal lengths are compared over every byte, so the time taken does not tell
// where a guess went wrong.
bool keys_equal(std::string_view given, std::string_view expected) {
    // Different lengths return at once; only texts of equal length get the full loop.
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

}  // namespace

bool is_authorised(const Headers& headers, const std::optional<std::string>& query_key, std::string_view expected) {
    // An empty configured key turns the check off.
    if (expected.empty()) return true;
    if (auto value = headers.first("x-api-key"); value && is_visible_ascii(*value) && keys_equal(*value, expected))
        return true;
    if (auto value = headers.first("authorization");
        value && is_visible_ascii(*value) && value->size() >= kBearerPrefix.size() &&
        value->substr(0, kBearerPrefix.size()) == kBearerPrefix) {
        // Only the Bearer value is trimmed: "Bearer  abc " compares "abc".
        if (keys_equal(util::trim_white_space(value->substr(kBearerPrefix.size())), expected)) return true;
    }
    if (!query_key) return false;
    return keys_equal(*query_key, expected);
}

Response unauthorized_reply() {
    return reply(401, ErrorReply{"unauthorized", std::string(kUnauthorizedHint), std::nullopt});
}

std::optional<Response> require_key(const ApiState& state, const Request& request,
                                    const std::optional<std::string>& query_key) {
    if (is_authorised(request.headers, query_key, state.settings.api_key)) return std::nullopt;
    return unauthorized_reply();
}

}  // namespace quorvane::api
