// Parsing and writing of json.h. Both parsers run nlohmann's SAX parser (its
// parser is iterative, so deep input cannot overflow the stack) behind one guard
// that enforces the depth limit and turns nlohmann's errors into ours. The
// writer is ours because nlohmann's float layout ("1e+16") is not the one needed.
#include "util/json.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "util/number.h"
#include "util/text.h"

namespace quorvane::util {
namespace {

using Kind = JsonError::Kind;

// ---------------------------------------------------------------- positions

// How far the parser has read, turned into a line and column on demand. The
// parser reads forward only, so lines are counted incrementally.
class PositionTracker {
public:
    // Holds only a view, so the text must outlive the tracker; lines are found lazily by
    // line_column.
    explicit PositionTracker(std::string_view text) : text_(text) {}

    std::size_t consumed = 0;  // bytes handed to the parser so far

    std::pair<std::size_t, std::size_t> line_column() {
        for (; scanned_ < consumed && scanned_ < text_.size(); ++scanned_) {
            if (text_[scanned_] == '\n') {
                ++line_;
                line_start_ = scanned_ + 1;
            }
        }
        return {line_, consumed - line_start_};
    }

private:
    std::string_view text_;
    std::size_t scanned_ = 0;
    // Lines are 1-based; line_start_ is the offset of the first byte of the current line.
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

// An input iterator over the text that records how many bytes were read.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // begin stays the text start in every copy, so consumed is always an absolute offset; copies
    // share the tracker pointer, so the tracker must outlive them all.
    TrackingIterator(const char* begin, const char* p, PositionTracker* tracker)
        : begin_(begin), p_(p), tracker_(tracker) {}

    reference operator*() const { return *p_; }
    // Each step records the absolute offset, so the tracker knows how far reading has got
    // whichever copy advanced.
    TrackingIterator& operator++() {
        ++p_;
        tracker_->consumed = static_cast<std::size_t>(p_ - begin_);
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    // Only the position is compared, which is how the parser detects reaching last.
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }
    friend bool operator!=(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ != b.p_; }

private:
    const char* begin_;
    const char* p_;
    PositionTracker* tracker_;
};

// Unpacks the (line, column) pair from PositionTracker::line_column into the error's fields.
JsonError make_error(Kind kind, std::string message, std::string path, std::pair<std::size_t, std::size_t> pos) {
    return JsonError{kind, std::move(message), std::move(path), pos.first, pos.second};
}

// ---------------------------------------------------------------- guarded SAX

// Wraps a SAX consumer with the checks every document gets: nesting depth,
// finite numbers, and error texts with positions.
template <class Inner>
class GuardedSax {
public:
    using json = nlohmann::json;

    // Both references must outlive the guard. Parse errors are not forwarded, so inner never sees
    // parse_error.
    GuardedSax(Inner& inner, PositionTracker& tracker) : inner_(inner), tracker_(tracker) {}

    // Set by a failing callback, which then returns false to end the parse; run_parser reports
    // this error in preference to the parser's own result.
    std::optional<JsonError> error;

    bool null() { return inner_.null(); }
    bool boolean(bool v) { return inner_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return inner_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return inner_.number_unsigned(v); }
    // Infinite or NaN values get the same text as nlohmann's number overflow, so both routes to an
    // out-of-range number read alike.
    bool number_float(json::number_float_t v, const json::string_t& s) {
        if (!std::isfinite(v)) return fail("number out of range");
        return inner_.number_float(v, s);
    }
    bool string(json::string_t& v) { return inner_.string(v); }
    bool binary(json::binary_t& v) { return inner_.binary(v); }
    // Depth counts open containers. With kMaxJsonDepth 128, the 128th nested opening passes and
    // the 129th fails.
    bool start_object(std::size_t n) {
        if (++depth_ > kMaxJsonDepth) return fail("recursion limit exceeded");
        return inner_.start_object(n);
    }
    bool key(json::string_t& v) { return inner_.key(v); }
    bool end_object() {
        // Balances the increment made in start_object; start_array and end_array do the same for
        // arrays.
        --depth_;
        return inner_.end_object();
    }
    bool start_array(std::size_t n) {
        if (++depth_ > kMaxJsonDepth) return fail("recursion limit exceeded");
        return inner_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return inner_.end_array();
    }
    // Ignores nlohmann's byte position and takes the position from the tracker, then maps
    // nlohmann's message onto this reader's wording.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2: ".
        if (const auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
        const auto has = [&what](std::string_view part) { return what.find(part) != std::string::npos; };
        // Order matters: "unexpected end of input" also contains "expected end of input", so the
        // end-of-input test must come before the trailing-characters test.
        if (has("number overflow")) {
            return fail("number out of range");
        } else if (has("unexpected end of input") || has("missing closing quote")) {
            error = make_error(Kind::eof, "EOF while parsing a value", "", tracker_.line_column());
        } else if (has("expected end of input")) {
            error = make_error(Kind::syntax, "trailing characters", "", tracker_.line_column());
        } else {
            // Any other message is kept as a syntax error once its prefix is removed.
            error = make_error(Kind::syntax, what, "", tracker_.line_column());
        }
        return false;
    }

private:
    // Every guard failure is a syntax error, including an out-of-range number.
    bool fail(const char* message) {
        error = make_error(Kind::syntax, message, "", tracker_.line_column());
        return false;
    }

    Inner& inner_;
    PositionTracker& tracker_;
    std::size_t depth_ = 0;
};

// UTF-8 encoding of U+FEFF.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Runs the parser over `text` with `inner` as the consumer.
template <class Inner>
std::optional<JsonError> run_parser(std::string_view text, Inner& inner, PositionTracker& tracker) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        // The parser would skip a byte-order mark silently; it is no JSON.
        return JsonError{Kind::syntax, "expected value", "", 1, 1};
    }
    GuardedSax<Inner> sax(inner, tracker);
    const TrackingIterator first(text.data(), text.data(), &tracker);
    const TrackingIterator last(text.data(), text.data() + text.size(), &tracker);
    bool ok = false;
    try {
        // strict true makes any text after the first value an error, which parse_error maps to
        // "trailing characters"; the last argument, false, keeps comments out of JSON.
        ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::bad_alloc&) {
        // Out of memory goes to the caller rather than being reported as bad JSON.
        throw;
    } catch (const std::exception& ex) {
        // Not expected (parse errors go to parse_error); keep the promise of no throw.
        return JsonError{Kind::syntax, ex.what(), "", 0, 0};
    }
    // A recorded guard error wins over the bare false, since it carries the wording and the
    // position.
    if (sax.error) return sax.error;
    // Reached when a consumer callback stops the parse without recording an error; the position is
    // unknown, hence 0 and 0.
    if (!ok) return JsonError{Kind::syntax, "invalid JSON", "", 0, 0};
    return std::nullopt;
}

// ---------------------------------------------------------------- tree builder

class TreeBuilder {
public:
    using json = nlohmann::json;

    // Builds a JsonNode tree from SAX events and stamps each value with the tracker position at
    // which its event arrived; the tracker must be the one run_parser advances.
    explicit TreeBuilder(PositionTracker& tracker) : tracker_(tracker) {}

    // Holds the result once parsing succeeds; after a failure it may hold a partial tree.
    JsonNode root;

    bool null() { return scalar(JsonNode{}); }
    bool boolean(bool v) {
        JsonNode n;
        n.type = JsonNode::Type::boolean;
        n.boolean = v;
        return scalar(std::move(n));
    }
    // Non-negative integers always go to unsigned_integer, so a value such as 5 has one
    // representation whichever callback nlohmann uses, and integer holds only negatives.
    bool number_integer(json::number_integer_t v) {
        JsonNode n;
        if (v >= 0) {
            n.type = JsonNode::Type::unsigned_integer;
            n.unsigned_integer = static_cast<std::uint64_t>(v);
        } else {
            n.type = JsonNode::Type::integer;
            n.integer = v;
        }
        return scalar(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        JsonNode n;
        n.type = JsonNode::Type::unsigned_integer;
        n.unsigned_integer = v;
        return scalar(std::move(n));
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        JsonNode n;
        n.type = JsonNode::Type::floating;
        n.floating = v;
        return scalar(std::move(n));
    }
    // Moves the parser's string out rather than copying it.
    bool string(json::string_t& v) {
        JsonNode n;
        n.type = JsonNode::Type::string;
        n.string = std::move(v);
        return scalar(std::move(n));
    }
    bool binary(json::binary_t&) { return false; }  // never produced by the JSON text parser
    bool start_object(std::size_t) {
        JsonNode n;
        n.type = JsonNode::Type::object;
        stack_.push_back(&place(std::move(n)));
        return true;
    }
    // Appends the member now, with the position where its name ends, and leaves its value null
    // until place() fills members.back(); a repeated name gets a member of its own.
    bool key(json::string_t& v) {
        JsonNode::Member member;
        member.name = std::move(v);
        std::tie(member.line, member.column) = tracker_.line_column();
        stack_.back()->members.push_back(std::move(member));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        JsonNode n;
        n.type = JsonNode::Type::array;
        stack_.push_back(&place(std::move(n)));
        return true;
    }
    bool end_array() { return close(); }
    // Never called through GuardedSax, which handles parse errors itself.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Puts a value where the document expects it: the root, the next array
    // element, or the value of the member whose key came last.
    JsonNode& place(JsonNode&& n) {
        // The first value becomes the root, so the pointer pushed for a root container is &root.
        if (stack_.empty()) {
            root = std::move(n);
            return root;
        }
        JsonNode& parent = *stack_.back();
        if (parent.type == JsonNode::Type::array) {
            parent.elements.push_back(std::move(n));
            return parent.elements.back();
        }
        // For an object parent this relies on key() having added the member just before its value.
        parent.members.back().value = std::move(n);
        return parent.members.back().value;
    }
    bool scalar(JsonNode&& n) {
        // A scalar's position is taken when its event arrives, after the parser has read the
        // value.
        std::tie(n.line, n.column) = tracker_.line_column();
        place(std::move(n));
        return true;
    }
    bool close() {
        // A container's position is taken at its closing bracket, so every node records where it
        // ends.
        std::tie(stack_.back()->line, stack_.back()->column) = tracker_.line_column();
        stack_.pop_back();
        return true;
    }

    PositionTracker& tracker_;
    // Open containers; each points into its parent, which does not grow while the child is open.
    std::vector<JsonNode*> stack_;
};

// ---------------------------------------------------------------- writer

void append_quoted(std::string& out, std::string_view raw) {
    static constexpr char hex[] = "0123456789abcdef";
    // Invalid UTF-8 is replaced with U+FFFD first, so the loop sees only valid UTF-8 and copies
    // multi-byte sequences byte by byte.
    const std::string text = is_valid_utf8(raw) ? std::string(raw) : to_utf8_lossy(raw);
    out.push_back('"');
    for (const char ch : text) {
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(ch) < 0x20) {
                out += "\\u00";
                out.push_back(hex[static_cast<unsigned char>(ch) >> 4]);
                out.push_back(hex[static_cast<unsigned char>(ch) & 0x0F]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// Starts a new line indented by indent*level spaces; indent 2 at level 3 gives six spaces.
void newline_indent(std::string& out, int indent, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * level), ' ');
}

// indent < 0: compact. Recursion depth is bounded by the values the program
// builds itself or parsed with the depth limit.
template <class J>
void write_value(std::string& out, const J& v, int indent, int level) {
    // Pretty layout puts each element or member on its own line at level + 1 and its closing
    // bracket back at level. {"a":[1]} becomes "{", then "  \"a\": [", then "    1", then "  ]",
    // then "}". Compact layout writes no white space.
    switch (v.type()) {
    case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        break;
    case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.template get<std::int64_t>());
        break;
    case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(v.template get<std::uint64_t>());
        break;
    case nlohmann::json::value_t::number_float:
        out += format_json_f64(v.template get<double>());
        break;
    case nlohmann::json::value_t::string:
        append_quoted(out, v.template get_ref<const std::string&>());
        break;
    case nlohmann::json::value_t::array: {
        // Empty containers stay on one line in both layouts.
        if (v.empty()) {
            out += "[]";
            break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& element : v) {
            if (!first) out.push_back(',');
            first = false;
            if (indent >= 0) newline_indent(out, indent, level + 1);
            write_value(out, element, indent, level + 1);
        }
        if (indent >= 0) newline_indent(out, indent, level);
        out.push_back(']');
        break;
    }
    case nlohmann::json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            if (indent >= 0) newline_indent(out, indent, level + 1);
            // Keys go through append_quoted like string values, so invalid UTF-8 in a key is
            // replaced too.
            append_quoted(out, it.key());
            out += indent >= 0 ? ": " : ":";
            write_value(out, it.value(), indent, level + 1);
        }
        if (indent >= 0) newline_indent(out, indent, level);
        out.push_back('}');
        break;
    }
    // Every kind without JSON text of its own, binary included, is written as null, so writing
    // never fails.
    default:  // null, discarded, binary
        out += "null";
        break;
    }
}

// Starts at level 0, so the top value is never indented.
template <class J>
std::string dump(const J& v, int indent) {
    std::string out;
    write_value(out, v, indent, 0);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- public

std::string JsonError::to_string() const {
    std::string out;
    if (!path.empty()) out = path + ": ";
    out += message;
    if (line > 0) out += fmt::format(" at line {} column {}", line, column);
    return out;
}

// boost::system::result finds this by argument-dependent lookup when value() is called on an
// error. The source location is unused, and the exception text is to_string's.
void throw_exception_from_error(const JsonError& error, const boost::source_location&) {
    throw std::runtime_error(error.to_string());
}

JsonResult<nlohmann::json> parse_json(std::string_view text) {
    nlohmann::json result;
    // false stops the DOM builder from throwing; errors reach the caller only through the guard.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(result, false);
    PositionTracker tracker(text);
    if (auto error = run_parser(text, dom, tracker)) {
        // On failure the partly filled result is dropped.
        return JsonResult<nlohmann::json>(boost::system::in_place_error, std::move(*error));
    }
    return JsonResult<nlohmann::json>(boost::system::in_place_value, std::move(result));
}

// -1 selects compact layout, 2 the two-space pretty layout.
std::string dump_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string dump_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

// Uses the writer's own escaping, so json_quote and the dump functions agree on every string.
std::string json_quote(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

// Integers beyond 2^53 may lose precision in the conversion. Non-numeric types give 0.0 rather
// than an error, so check is_number first when the difference matters.
double JsonNode::as_double() const {
    switch (type) {
    case Type::integer: return static_cast<double>(integer);
    case Type::unsigned_integer: return static_cast<double>(unsigned_integer);
    case Type::floating: return floating;
    default: return 0.0;
    }
}

// Only the tree builder sees the events; the error converts implicitly into a failed result.
JsonResult<JsonNode> parse_json_tree(std::string_view text) {
    PositionTracker tracker(text);
    TreeBuilder builder(tracker);
    if (auto error = run_parser(text, builder, tracker)) return *error;
    return std::move(builder.root);
}

}  // namespace quorvane::util
