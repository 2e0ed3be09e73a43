#pragma once
// Plain request and reply values of the local HTTP interface, and the readers
// that turn a request's query string, JSON body and headers into records.
//
// Route handlers see only these types; the socket side (Boost.Beast) lives in
// server.cpp, which fills a `Request` and writes a `Response`. Everything here
// is a value type with pure functions: any thread may use it.
//
// Readers return `Read<T>`: the value, or the reply that the server sends when
// a request cannot be read (the handler then returns that reply unchanged and
// does nothing else). Their plain-text replies:
//   400 "Failed to deserialize query string: <reason>"
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: <reason>"
//   400 "Failed to parse the request body as JSON: <reason>"
//   422 "Failed to deserialize the JSON body into the target type: <reason>"
// A handler reads its query first, then its body, then checks the key.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "util/json.h"

namespace quorvane::api {

class PollWait;  // poll_wait.h

// Header fields in arrival order; names compare in any letter case.
struct Headers {
    std::vector<std::pair<std::string, std::string>> fields;

    // The first value of the field `name`; none when the field is absent.
    std::optional<std::string_view> first(std::string_view name) const;
    // Adds a field (repeats allowed).
    void add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }
    // Removes every field `name`, then adds it once.
    void set(std::string_view name, std::string value);
};

// How much of the request body the server could read.
enum class BodyState {
    complete,   // `body` holds the whole body
    too_long,   // the body exceeds kMaxBodyBytes; `body` holds nothing useful
    unreadable, // the connection failed while the body was read; see `body_error`
};

// Largest request body a route reads (2 MiB).
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string path;    // the path part of the target, still percent-encoded
    std::string query;   // the raw query string after "?" (empty when none)
    // The authority ("host:port") of an absolute-form target
    // ("http://host:port/path"); none for any other target form.
    std::optional<std::string> target_authority;
    // The value of the route's one path parameter ("{id}"), percent-decoded and
    // valid UTF-8; none when the route has no parameter.
    std::optional<std::string> path_param;
    Headers headers;
    std::string body;
    BodyState body_state = BodyState::complete;
    std::string body_error;  // reason when body_state is unreadable
    // How a long poll pauses so that the server can end it early (poll_wait.h);
    // none when the request did not come from a socket.
    std::shared_ptr<PollWait> poll_wait;
};

struct Response {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    Headers headers;           // further fields (Allow, CORS, Vary...)

    // Compact JSON text with "application/json".
    static Response json(unsigned status, std::string body);
    static Response html(unsigned status, std::string body);
    // "text/plain; charset=utf-8".
    static Response text(unsigned status, std::string body);
    // No body and no content type.
    static Response empty(unsigned status);
};

// ---------------------------------------------------------------- replies

// {"error": ...} with an optional "hint" or "details"; keys written in
// ascending order ("details", "error", "hint").
struct ErrorReply {
    std::string error;
    std::optional<std::string> hint;
    std::optional<std::string> details;

    std::string to_json() const;
};

// {"status":"ok"}
struct OkReply {
    std::string to_json() const;
};

// The reply of a route that built an ErrorReply / OkReply.
Response reply(unsigned status, const ErrorReply& error);
Response reply(const OkReply& ok);  // 200

// ---------------------------------------------------------------- readers

template <class T>
using Read = boost::system::result<T, Response>;

// Lets Read<T>::value() report a failure (only a bug reaches it).
[[noreturn]] void throw_exception_from_error(const Response& reply, const boost::source_location& loc);

// One member of a query record. Text values are form-decoded (percent escapes,
// "+" as a space; invalid UTF-8 becomes U+FFFD); numbers must read as unsigned
// decimal integers ("+" allowed). Unknown parameters are ignored; a known one
// given twice is a reading failure ("duplicate field `name`").
struct QueryField {
    std::string_view name;  // must outlive the read (use literals)
    std::optional<std::string>* text = nullptr;
    std::optional<std::uint64_t>* number = nullptr;
};
inline QueryField query_field(std::string_view name, std::optional<std::string>& out) { return {name, &out, nullptr}; }
inline QueryField query_field(std::string_view name, std::optional<std::uint64_t>& out) { return {name, nullptr, &out}; }

// Fills the fields from the request's query string; none on success, else the 400 reply.
std::optional<Response> read_query(const Request& request, std::span<const QueryField> fields);

// The query record that carries the API key (parameter `key`).
struct KeyQuery {
    std::optional<std::string> key;
};
Read<KeyQuery> read_key_query(const Request& request);

// Checks the JSON content type, then the body's length and syntax; the parsed
// tree on success (415, 413, 400 otherwise).
Read<util::JsonNode> read_json_tree(const Request& request);

// read_json_tree, then util::read_record of the top value into `fields`
// (422 when the shape is wrong). None on success.
std::optional<Response> read_json_body(const Request& request, std::string_view struct_name,
                                       std::span<const util::FieldSpec> fields);

// The 422 reply for a shape problem found by a custom reader of a JSON tree.
Response json_data_error_reply(const util::JsonError& error);

}  // namespace quorvane::api
