// The strict record reader of json.h: records described by FieldSpec lists,
// read from a JsonNode tree with the usual texts of JSON record readers.
#include "util/json.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/number.h"
#include "util/text.h"

namespace quorvane::util {
namespace {

using Kind = JsonError::Kind;

// A string as error texts quote it: in double quotes, with backslash escapes.
std::string debug_quoted(std::string_view text) {
    // Walks the text one code point at a time: next_char moves pos past the character, and the
    // slice from start to pos is copied unchanged for printable characters, so multi-byte UTF-8
    // stays intact.
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = next_char(text, pos);
        switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            } else {
                out.append(text.substr(start, pos - start));
            }
        }
    }
    out.push_back('"');
    return out;
}

// Used when the node has an acceptable type but its value is out of range, such as an unsigned
// integer above the i64 maximum.
JsonError invalid_value(const JsonNode& node, const std::string& path, std::string_view expected) {
    return JsonError{Kind::data, "invalid value: " + describe_unexpected(node) + ", expected " + std::string(expected),
                     path, node.line, node.column};
}

// For example, ("items", 2) gives "items[2]", and an empty path gives "[2]".
std::string index_path(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

}  // namespace

// Builds the "invalid type" and "invalid value" texts. Booleans, integers, floats and strings show
// their value; arrays and objects show only "sequence" or "map".
std::string describe_unexpected(const JsonNode& node) {
    switch (node.type) {
    case JsonNode::Type::null: return "null";
    case JsonNode::Type::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Type::integer: return fmt::format("integer `{}`", node.integer);
    case JsonNode::Type::unsigned_integer: return fmt::format("integer `{}`", node.unsigned_integer);
    case JsonNode::Type::floating: {
        std::string number = format_plain_f64(node.floating);
        // Keeps a whole float recognisable as a float: a text of "3" becomes "floating point
        // `3.0`".
        if (number.find('.') == std::string::npos) number += ".0";
        return "floating point `" + number + "`";
    }
    case JsonNode::Type::string: return "string " + debug_quoted(node.string);
    case JsonNode::Type::array: return "sequence";
    case JsonNode::Type::object: return "map";
    }
    // Reached only for a type value that none of the cases above name.
    return "value";
}

JsonError invalid_type(const JsonNode& node, const std::string& path, std::string_view expected) {
    return JsonError{Kind::data, "invalid type: " + describe_unexpected(node) + ", expected " + std::string(expected),
                     path, node.line, node.column};
}

// Joins member names with dots, and index_path adds [i], so nested readers build paths like
// "a.items[0].id". At the root the name stands alone.
std::string member_path(const std::string& path, std::string_view name) {
    if (path.empty()) return std::string(name);
    std::string out = path;
    out.push_back('.');
    out.append(name);
    return out;
}

// Each field overload returns a reader that holds `out` by reference. The target must outlive
// every read_record call that uses the spec. A required string rejects null as an invalid type.
FieldSpec field(std::string_view name, std::string& out) {
    return {name, [&out](const JsonNode& v, const std::string& path) -> std::optional<JsonError> {
                if (v.type != JsonNode::Type::string) return invalid_type(v, path, "a string");
                out = v.string;
                return std::nullopt;
            }};
}

// Null resets the target. Passing true makes the member optional, and an absent member leaves
// `out` untouched rather than resetting it.
FieldSpec field(std::string_view name, std::optional<std::string>& out) {
    return {name,
            [&out](const JsonNode& v, const std::string& path) -> std::optional<JsonError> {
                if (v.type == JsonNode::Type::null) {
                    out.reset();
                    return std::nullopt;
                }
                if (v.type != JsonNode::Type::string) return invalid_type(v, path, "a string");
                out = v.string;
                return std::nullopt;
            },
            true};
}

FieldSpec field(std::string_view name, bool& out) {
    return {name, [&out](const JsonNode& v, const std::string& path) -> std::optional<JsonError> {
                if (v.type != JsonNode::Type::boolean) return invalid_type(v, path, "a boolean");
                out = v.boolean;
                return std::nullopt;
            }};
}

FieldSpec field(std::string_view name, std::optional<bool>& out) {
    return {name,
            [&out](const JsonNode& v, const std::string& path) -> std::optional<JsonError> {
                if (v.type == JsonNode::Type::null) {
                    out.reset();
                    return std::nullopt;
                }
                if (v.type != JsonNode::Type::boolean) return invalid_type(v, path, "a boolean");
                out = v.boolean;
                return std::nullopt;
            },
            true};
}

FieldSpec field(std::string_view name, double& out) {
    return {name, [&out](const JsonNode& v, const std::string& path) -> std::optional<JsonError> {
                // Accepts every numeric node, integers included, and converts it through
                // as_double.
                if (!v.is_number()) return invalid_type(v, path, "f64");
                out = v.as_double();
                return std::nullopt;
            }};
}

FieldSpec field(std::string_view name, std::optional<double>& out) {
    return {name,
            [&out](const JsonNode& v, const std::string& path) -> std::optional<JsonError> {
                if (v.type == JsonNode::Type::null) {
                    out.reset();
                    return std::nullopt;
                }
                if (!v.is_number()) return invalid_type(v, path, "f64");
                out = v.as_double();
                return std::nullopt;
            },
            true};
}

FieldSpec field(std::string_view name, std::int64_t& out) {
    return {name, [&out](const JsonNode& v, const std::string& path) -> std::optional<JsonError> {
                if (v.type == JsonNode::Type::integer) {
                    out = v.integer;
                } else if (v.type == JsonNode::Type::unsigned_integer) {
                    // An unsigned value above the i64 maximum, such as 9223372036854775808, is a
                    // range error, not a type error.
                    if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        return invalid_value(v, path, "i64");
                    }
                    out = static_cast<std::int64_t>(v.unsigned_integer);
                } else {
                    return invalid_type(v, path, "i64");
                }
                return std::nullopt;
            }};
}

FieldSpec field(std::string_view name, std::uint64_t& out) {
    return {name, [&out](const JsonNode& v, const std::string& path) -> std::optional<JsonError> {
                if (v.type == JsonNode::Type::unsigned_integer) {
                    out = v.unsigned_integer;
                } else if (v.type == JsonNode::Type::integer) {
                    return invalid_value(v, path, "u64");
                } else {
                    return invalid_type(v, path, "u64");
                }
                return std::nullopt;
            }};
}

// Takes any node as it is; null is stored as a null node instead of resetting the optional.
FieldSpec field(std::string_view name, std::optional<JsonNode>& out) {
    return {name,
            [&out](const JsonNode& v, const std::string&) -> std::optional<JsonError> {
                out = v;
                return std::nullopt;
            },
            true};
}

// Wraps a custom reader, for example a lambda calling read_record or read_sequence for a nested
// record.
FieldSpec record_field(std::string_view name, JsonValueReader read, bool may_be_missing) {
    return {name, std::move(read), may_be_missing};
}

// Accepts either a JSON object matched by member name or an array matched by position. Fields are
// written as they are read, so on any error the targets may already be partly filled.
std::optional<JsonError> read_record(const JsonNode& node, const std::string& path, std::string_view struct_name,
                                     std::span<const FieldSpec> fields) {
    if (node.type == JsonNode::Type::object) {
        // Holds one flag per spec, by index. Each member is found by a linear search over the
        // specs.
        std::vector<bool> seen(fields.size(), false);
        for (const JsonNode::Member& member : node.members) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != member.name) ++i;
            if (i == fields.size()) continue;  // unknown members are skipped
            // The duplicate is reported at the member's own position; the earlier occurrence has
            // already been written to its target.
            if (seen[i]) {
                return JsonError{Kind::data, fmt::format("duplicate field `{}`", member.name), path, member.line,
                                 member.column};
            }
            seen[i] = true;
            // The first reader error stops the whole record.
            if (auto error = fields[i].read(member.value, member_path(path, member.name))) return error;
        }
        // Missing fields are checked only after every member has been read. The first absent
        // required spec, in spec order, is reported at the object's position.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && !fields[i].may_be_missing) {
                return JsonError{Kind::data, fmt::format("missing field `{}`", fields[i].name), path, node.line,
                                 node.column};
            }
        }
        return std::nullopt;
    }
    if (node.type == JsonNode::Type::array) {
        // In array form, may_be_missing is ignored: every spec needs an element.
        const std::size_t count = std::min(node.elements.size(), fields.size());
        // Elements are read before the length check, so a bad element in a short array is reported
        // ahead of the length.
        for (std::size_t i = 0; i < count; ++i) {
            if (auto error = fields[i].read(node.elements[i], index_path(path, i))) return error;
        }
        // For example, 2 elements against 3 specs of struct Foo give "invalid length 2, expected
        // struct Foo with 3 elements".
        if (node.elements.size() < fields.size()) {
            return JsonError{Kind::data,
                             fmt::format("invalid length {}, expected struct {} with {} element{}",
                                         node.elements.size(), struct_name, fields.size(),
                                         fields.size() == 1 ? "" : "s"),
                             path, node.line, node.column};
        }
        if (node.elements.size() > fields.size()) {
            // Extra elements are a syntax-kind error, positioned at the first element past the
            // specs.
            const JsonNode& extra = node.elements[fields.size()];
            return JsonError{Kind::syntax, "trailing characters", path, extra.line, extra.column};
        }
        return std::nullopt;
    }
    return invalid_type(node, path, fmt::format("struct {}", struct_name));
}

std::optional<JsonError> read_sequence(const JsonNode& node, const std::string& path, const JsonValueReader& element) {
    // Calls the element reader on each item in order with paths like "list[3]", and stops at the
    // first error.
    if (node.type != JsonNode::Type::array) return invalid_type(node, path, "a sequence");
    for (std::size_t i = 0; i < node.elements.size(); ++i) {
        if (auto error = element(node.elements[i], index_path(path, i))) return error;
    }
    return std::nullopt;
}

}  // namespace quorvane::util
