#pragma once
// JSON reading and writing shared by every area.
//
// Two ways in, both with the nesting limit kMaxJsonDepth (deeper input is a
// syntax error, never a crash), no byte-order mark, numbers that must be finite
// and strict UTF-8 inside strings:
//
//  * parse_json: an nlohmann DOM, for documents read by walking them (feed
//    payloads, DevTools replies). Repeated keys: the last one wins.
//  * parse_json_tree + read_record: the strict record reader, for records whose
//    shape is fixed (rules, request bodies). It keeps what the DOM loses (member
//    order, repeated names, integer vs float, positions) and reports problems in
//    the usual wording of JSON record readers:
//       missing field `id`
//       duplicate field `id`
//       invalid type: integer `5`, expected a string
//       invalid type: string "x", expected struct Rule
//       invalid length 3, expected struct Rule with 4 elements
//    A record may be written as an object (members matched by exact name,
//    unknown members skipped whatever their value, a known member given twice is
//    an error) or as an array of its members in declaration order (exactly that
//    many elements; a longer array is a syntax error "trailing characters").
//
// Writing (dump_*) never throws: invalid UTF-8 in strings becomes U+FFFD, and
// floats use format_json_f64 (10.0, 1e16), not nlohmann's layout. nlohmann::json
// keeps object keys in byte order (for replies built member by member);
// nlohmann::ordered_json keeps insertion order (for records written whole).
//
// Everything here is a pure function of its arguments; any thread may call it.
//
// Example (a record with a nested record):
//   std::optional<JsonError> read_action(const JsonNode& v, const std::string& path, RuleAction& a) {
//       const FieldSpec fields[] = {field("method", a.method), field("url", a.url), ...};
//       return read_record(v, path, "RuleAction", fields);
//   }
//   Rule r;
//   const FieldSpec fields[] = {
//       field("id", r.id), field("name", r.name),
//       record_field("action", [&](const JsonNode& v, const std::string& p) { return read_action(v, p, r.action); })};
//   auto tree = parse_json_tree(text);             // JsonResult<JsonNode>
//   if (!tree) -> tree.error().to_string() / .kind
//   if (auto e = read_record(*tree, "", "Rule", fields)) -> e->to_string() / e->kind

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

namespace quorvane::util {

// Most containers (arrays and objects) nested inside each other; one more is an error.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonError {
    enum class Kind {
        syntax,  // not JSON (also: too deep, number out of range, trailing characters)
        eof,     // the text ended inside a value
        data,    // valid JSON of the wrong shape (missing/duplicate field, invalid type/length)
    };
    Kind kind = Kind::syntax;
    std::string message;    // e.g. "missing field `id`", "expected value", "recursion limit exceeded"
    std::string path;       // member path of the problem, e.g. "condition.amount_min", "rules[2]"; "" at the top
    std::size_t line = 0;   // 1-based position of the problem (bytes); 0 when unknown
    std::size_t column = 0;

    // "<path>: <message> at line L column C"; the path part only when not empty.
    std::string to_string() const;
};

// Lets JsonResult<T>::value() report a failure (only a bug reaches it).
[[noreturn]] void throw_exception_from_error(const JsonError& error, const boost::source_location& loc);

template <class T>
using JsonResult = boost::system::result<T, JsonError>;

// ---------------------------------------------------------------- DOM

JsonResult<nlohmann::json> parse_json(std::string_view text);

// Compact text (no white space).
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
// Pretty text: two spaces per level, "key": value, [] and {} when empty, no final line break.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);
// One JSON string literal with quotes (ordinary escaping; invalid UTF-8 -> U+FFFD).
std::string json_quote(std::string_view text);

// ---------------------------------------------------------------- record reader

// A parsed JSON value with everything the record reader needs.
struct JsonNode {
    enum class Type { null, boolean, integer, unsigned_integer, floating, string, array, object };
    struct Member;

    Type type = Type::null;
    bool boolean = false;
    std::int64_t integer = 0;            // negative integers (type integer)
    std::uint64_t unsigned_integer = 0;  // non-negative integers (type unsigned_integer)
    double floating = 0.0;               // numbers with a fraction/exponent or beyond 64 bits
    std::string string;
    std::vector<JsonNode> elements;      // array elements
    std::vector<Member> members;         // object members in document order, repeats kept
    std::size_t line = 0;                // where the value ends (1-based, bytes)
    std::size_t column = 0;

    bool is_number() const {
        return type == Type::integer || type == Type::unsigned_integer || type == Type::floating;
    }
    // The number as a double (integers converted); 0 for non-numbers.
    double as_double() const;
};

struct JsonNode::Member {
    std::string name;
    std::size_t line = 0;  // where the name ends
    std::size_t column = 0;
    JsonNode value;
};

// Parses one JSON text (JSON white space around it allowed, nothing else).
JsonResult<JsonNode> parse_json_tree(std::string_view text);

// Reads one value found at `path`; returns the first problem or none.
using JsonValueReader = std::function<std::optional<JsonError>(const JsonNode& value, const std::string& path)>;

struct FieldSpec {
    std::string_view name;   // must outlive the read (use literals)
    JsonValueReader read;
    bool may_be_missing = false;  // a missing member leaves the target unchanged
};

// Scalar fields. Expectation texts: "a string", "a boolean", "f64", "i64", "u64".
// Any JSON number is accepted for a double. Optional targets accept null (and
// absence) as none; absence of any other field is "missing field `name`".
FieldSpec field(std::string_view name, std::string& out);
FieldSpec field(std::string_view name, std::optional<std::string>& out);
FieldSpec field(std::string_view name, bool& out);
FieldSpec field(std::string_view name, std::optional<bool>& out);
FieldSpec field(std::string_view name, double& out);
FieldSpec field(std::string_view name, std::optional<double>& out);
FieldSpec field(std::string_view name, std::int64_t& out);
FieldSpec field(std::string_view name, std::uint64_t& out);
// Any JSON value, copied as it is (absent: out stays none; null: a null node).
FieldSpec field(std::string_view name, std::optional<JsonNode>& out);
// A nested record or any custom value: `read` gets the member value and its path.
FieldSpec record_field(std::string_view name, JsonValueReader read, bool may_be_missing = false);

// Reads a record named `struct_name` (as shown in "expected struct <name>") from
// an object or an array. `path` is the path of `node` ("" at the top).
// Problems are reported in document order; missing fields after the object,
// in declaration order.
std::optional<JsonError> read_record(const JsonNode& node, const std::string& path, std::string_view struct_name,
                                     std::span<const FieldSpec> fields);

// Reads an array ("expected a sequence" otherwise), calling `element` with each
// element and its path ("<path>[i]").
std::optional<JsonError> read_sequence(const JsonNode& node, const std::string& path, const JsonValueReader& element);

// The reader's texts, for custom readers.
//   "invalid type: <what node is>, expected <expected>"
JsonError invalid_type(const JsonNode& node, const std::string& path, std::string_view expected);
// What a value is, as error texts name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_unexpected(const JsonNode& node);
// path + "." + name (just name at the top).
std::string member_path(const std::string& path, std::string_view name);

}  // namespace quorvane::util
