/*
 * Turns a request's query string and JSON body into records, or into the plain-text failure reply
 * the server sends instead, and builds the Response and JSON reply values that routes return.
 * read_query splits the query on "&", form-decodes each name and value and fills the matching
 * QueryField through its pointer. read_json_tree checks the Content-Type, then the body state,
 * then the JSON syntax; read_json_body runs util::read_record on that tree. Each failure text is
 * one of the fixed prefixes below followed by a reason, and Headers match names in any letter
 * case.
 */
#include "api/http_types.h"

#include <stdexcept>

#include "util/number.h"
#include "util/percent.h"
#include "util/text.h"

namespace quorvane::api {
namespace {

constexpr std::string_view kQueryFailure = "Failed to deserialize query string: ";
constexpr std::string_view kJsonContentTypeFailure = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferFailure = "Failed to buffer the request body: ";
constexpr std::string_view kJsonSyntaxFailure = "Failed to parse the request body as JSON: ";
constexpr std::string_view kJsonDataFailure = "Failed to deserialize the JSON body into the target type: ";

// Letters, digits and these marks make up a media type or subtype name; a space, '*' or '/' inside
// a name makes it invalid.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    // An empty type or subtype, as in "application/", is rejected.
    if (text.empty()) return false;
    for (char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// application/json, or application/<anything>+json; parameters allowed.
bool is_json_content_type(std::string_view value) {
    // A control byte other than tab, DEL or any non-ASCII byte anywhere in the value, parameters
    // included, rejects the whole header.
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 32 && c != '\t') || byte > 126) return false;
    }
    // The essence is the text before the first ';' with spaces and tabs trimmed at both ends:
    // "Application/JSON ; charset=utf-8" gives "Application/JSON", which matches because the
    // comparisons below ignore case.
    std::string_view essence = trim_ows(value.substr(0, value.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    if (!util::ascii_iequals(type, "application")) return false;
    if (util::ascii_iequals(subtype, "json")) return true;
    // rfind takes the last '+', so "vnd.a+b+json" and "+json" match while "json+xml" does not.
    auto plus = subtype.rfind('+');
    return plus != std::string_view::npos && util::ascii_iequals(subtype.substr(plus + 1), "json");
}

// The reason texts the integer reader of query strings gives.
std::string integer_reason(std::string_view text) {
    // Called only after util::parse_u64 rejected the text, so the reason is picked from its shape:
    // "" gives the empty-string reason, "+" or "12a" an invalid digit, and a plain digit string
    // such as "99999999999999999999" is taken as too large.
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
    for (char c : digits)
        if (c < '0' || c > '9') return "invalid digit found in string";
    return "number too large to fit in target type";
}

}  // namespace

std::optional<std::string_view> Headers::first(std::string_view name) const {
    // Linear scan in arrival order, so with repeated fields the earliest one wins.
    for (const auto& [field, value] : fields)
        if (util::ascii_iequals(field, name)) return std::string_view(value);
    return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
    // Every spelling of the name is removed, so setting "Content-Type" also drops "content-type";
    // the new field goes to the end, not to the old position.
    std::erase_if(fields, [&](const auto& f) { return util::ascii_iequals(f.first, name); });
    fields.emplace_back(std::string(name), std::move(value));
}

Response Response::json(unsigned status, std::string body) {
    return Response{status, "application/json", std::move(body), {}};
}

Response Response::html(unsigned status, std::string body) {
    return Response{status, "text/html; charset=utf-8", std::move(body), {}};
}

Response Response::text(unsigned status, std::string body) {
    return Response{status, "text/plain; charset=utf-8", std::move(body), {}};
}

Response Response::empty(unsigned status) { return Response{status, "", "", {}}; }

std::string ErrorReply::to_json() const {
    nlohmann::json object = nlohmann::json::object();  // keys kept in ascending order
    object["error"] = error;
    // An absent hint or details is left out of the object rather than written as null.
    if (hint) object["hint"] = *hint;
    if (details) object["details"] = *details;
    return util::dump_compact(object);
}

std::string OkReply::to_json() const { return R"({"status":"ok"})"; }

Response reply(unsigned status, const ErrorReply& error) { return Response::json(status, error.to_json()); }

Response reply(const OkReply& ok) { return Response::json(200, ok.to_json()); }

void throw_exception_from_error(const Response& reply, const boost::source_location&) {
    // Reached through Read<T>::value() on a failed read; only the reply's status reaches the
    // exception text.
    throw std::runtime_error("unexpected request reading failure: " + std::to_string(reply.status));
}

std::optional<Response> read_query(const Request& request, std::span<const QueryField> fields) {
    // Marks which fields a pair has already filled so a second occurrence is caught; unknown names
    // never touch it.
    std::vector<bool> seen(fields.size(), false);
    std::string_view rest = request.query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        // The last pair has no '&', which empties rest and ends the loop; "a=1&&b=2" or a trailing
        // "&" yields empty pairs, which are skipped.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string name = util::to_utf8_lossy(util::percent_decode(pair.substr(0, eq), true));
        // A name without "=" gets an empty value, so "key" alone sets a text field to "".
        std::string value = eq == std::string_view::npos
                                ? std::string()
                                : util::to_utf8_lossy(util::percent_decode(pair.substr(eq + 1), true));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const QueryField& field = fields[i];
            // Names compare after decoding and exactly, so "k%65y" fills "key" but "KEY" does not.
            if (field.name != name) continue;
            // Fields filled before a failure stay written through their pointers; the caller then
            // sends the reply and ignores them.
            if (seen[i]) return Response::text(400, std::string(kQueryFailure) + "duplicate field `" + name + "`");
            seen[i] = true;
            if (field.text) {
                *field.text = std::move(value);
            } else if (field.number) {
                auto number = util::parse_u64(value);
                if (!number) return Response::text(400, std::string(kQueryFailure) + integer_reason(value));
                *field.number = *number;
            }
            // The first field with the name takes the pair; a field with neither pointer set is
            // only marked as seen.
            break;
        }
    }
    return std::nullopt;
}

Read<KeyQuery> read_key_query(const Request& request) {
    KeyQuery query;
    // The field writes through a pointer into query, which is filled by the read and then
    // returned.
    const QueryField fields[] = {query_field("key", query.key)};
    if (auto failure = read_query(request, fields)) return *std::move(failure);
    return query;
}

Read<util::JsonNode> read_json_tree(const Request& request) {
    auto content_type = request.headers.first("content-type");
    // A missing header gets the same 415 as a wrong one, and the type is checked before the body
    // state, so a too-long body sent as text/plain gets 415, not 413.
    if (!content_type || !is_json_content_type(*content_type))
        return Response::text(415, std::string(kJsonContentTypeFailure));
    switch (request.body_state) {
        case BodyState::complete:
            break;
        case BodyState::too_long:
            return Response::text(413, std::string(kBufferFailure) + "length limit exceeded");
        case BodyState::unreadable:
            return Response::text(400, std::string(kBufferFailure) + request.body_error);
    }
    auto tree = util::parse_json_tree(request.body);
    if (!tree) {
        // A data-kind error from the parser goes to 422 like a shape problem; every other kind is
        // a 400 with the syntax prefix.
        if (tree.error().kind == util::JsonError::Kind::data) return json_data_error_reply(tree.error());
        return Response::text(400, std::string(kJsonSyntaxFailure) + tree.error().to_string());
    }
    return *std::move(tree);
}

std::optional<Response> read_json_body(const Request& request, std::string_view struct_name,
                                       std::span<const util::FieldSpec> fields) {
    auto tree = read_json_tree(request);
    if (!tree) return tree.error();
    if (auto problem = util::read_record(*tree, "", struct_name, fields)) {
        // Only data problems become 422; any other kind that read_record reports gets the 400
        // syntax reply.
        if (problem->kind != util::JsonError::Kind::data)
            return Response::text(400, std::string(kJsonSyntaxFailure) + problem->to_string());
        return json_data_error_reply(*problem);
    }
    return std::nullopt;
}

Response json_data_error_reply(const util::JsonError& error) {
    return Response::text(422, std::string(kJsonDataFailure) + error.to_string());
}

}  // namespace quorvane::api
