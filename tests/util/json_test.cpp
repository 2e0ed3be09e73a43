#include "util/json.h"

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, DepthLimit) {
    EXPECT_TRUE(parse_json(nested_arrays(kMaxJsonDepth)));
    EXPECT_TRUE(parse_json_tree(nested_arrays(kMaxJsonDepth)));
    for (const std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
        const auto dom = parse_json(nested_arrays(depth));
        ASSERT_FALSE(dom) << depth;
        EXPECT_EQ(dom.error().kind, JsonError::Kind::syntax);
        EXPECT_EQ(dom.error().message, "recursion limit exceeded");
        const auto tree = parse_json_tree(nested_arrays(depth));
        ASSERT_FALSE(tree) << depth;
        EXPECT_EQ(tree.error().message, "recursion limit exceeded");
    }
    // Objects count as well.
    std::string objects;
    for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxJsonDepth + 1, '}');
    EXPECT_FALSE(parse_json(objects));
}

TEST(JsonParse, Rejects) {
    struct Case {
        const char* label;
        std::string text;
        JsonError::Kind kind;
        const char* message;  // nullptr: any
    };
    const Case cases[] = {
        {"empty", "", JsonError::Kind::eof, "EOF while parsing a value"},
        {"open object", "{", JsonError::Kind::eof, "EOF while parsing a value"},
        {"open string", "[\"ab", JsonError::Kind::eof, "EOF while parsing a value"},
        {"trailing characters", "[1] x", JsonError::Kind::syntax, "trailing characters"},
        {"two values", "1 2", JsonError::Kind::syntax, "trailing characters"},
        {"byte-order mark", "\xEF\xBB\xBF[]", JsonError::Kind::syntax, "expected value"},
        {"number out of range", "[1e400]", JsonError::Kind::syntax, "number out of range"},
        {"invalid UTF-8 in string", "[\"a\xC3\"]", JsonError::Kind::syntax, nullptr},
        {"control character in string", "[\"a\nb\"]", JsonError::Kind::syntax, nullptr},
        {"bare word", "x", JsonError::Kind::syntax, nullptr},
        {"cut literal", "tru", JsonError::Kind::syntax, nullptr},
        {"open array after a comma", "[1,", JsonError::Kind::eof, "EOF while parsing a value"},
        {"comment", "[1] // c", JsonError::Kind::syntax, nullptr},
    };
    for (const auto& c : cases) {
        const auto dom = parse_json(c.text);
        ASSERT_FALSE(dom) << c.label;
        EXPECT_EQ(dom.error().kind, c.kind) << c.label << ": " << dom.error().to_string();
        if (c.message) {
            EXPECT_EQ(dom.error().message, c.message) << c.label;
        }
        EXPECT_FALSE(parse_json_tree(c.text)) << c.label;
    }
    const auto eof = parse_json("{\n  \"a\": ");
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().to_string(), "EOF while parsing a value at line 2 column 7");
}

TEST(JsonParse, AcceptsWhiteSpaceAndKeepsNumbers) {
    const auto dom = parse_json(" \t\r\n{\"b\": 1, \"a\": -2, \"c\": 1.5, \"d\": 18446744073709551615} \n");
    ASSERT_TRUE(dom) << dom.error().to_string();
    EXPECT_TRUE((*dom)["b"].is_number_unsigned());
    EXPECT_TRUE((*dom)["a"].is_number_integer());
    EXPECT_TRUE((*dom)["c"].is_number_float());
    EXPECT_EQ((*dom)["d"].get<std::uint64_t>(), 18446744073709551615u);
}

TEST(JsonWrite, LayoutAndNoThrow) {
    nlohmann::json sorted;
    sorted["b"] = 1;
    sorted["a"] = nlohmann::json::array({10.0, 1e16, 0.05, "x\u0001\"\\/", nullptr, true});
    sorted["c"] = nlohmann::json::object();
    sorted["d"] = nlohmann::json::array();
    EXPECT_EQ(dump_compact(sorted), R"({"a":[10.0,1e16,0.05,"x\u0001\"\\/",null,true],"b":1,"c":{},"d":[]})");

    nlohmann::ordered_json ordered;
    ordered["z"] = "ł";
    ordered["a"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"k", 5.0}}});
    ordered["e"] = nlohmann::ordered_json::array();
    EXPECT_EQ(dump_pretty(ordered), "{\n  \"z\": \"ł\",\n  \"a\": [\n    {\n      \"k\": 5.0\n    }\n  ],\n  \"e\": []\n}");
    EXPECT_EQ(dump_pretty(nlohmann::ordered_json::array()), "[]");

    nlohmann::json bad = std::string("a\xFF" "b");
    EXPECT_EQ(dump_compact(bad), "\"a\uFFFDb\"");
    EXPECT_EQ(json_quote("tab\there"), "\"tab\\there\"");
}

// ---------------------------------------------------------------- record reader

struct Limits {
    std::string mode;
    std::optional<double> low;
    std::optional<double> high;
};

struct Entry {
    std::string id;
    bool enabled = false;
    std::int64_t count = 0;
    Limits limits;
};

std::optional<JsonError> read_limits(const JsonNode& v, const std::string& path, Limits& out) {
    const FieldSpec fields[] = {field("mode", out.mode), field("low", out.low), field("high", out.high)};
    return read_record(v, path, "Limits", fields);
}

std::optional<JsonError> read_entry(const JsonNode& v, const std::string& path, Entry& out) {
    const FieldSpec fields[] = {
        field("id", out.id), field("enabled", out.enabled), field("count", out.count),
        record_field("limits", [&out](const JsonNode& n, const std::string& p) { return read_limits(n, p, out.limits); })};
    return read_record(v, path, "Entry", fields);
}

// "" when the text reads; else the error text.
std::string read_text(const std::string& text, Entry* out = nullptr) {
    const auto tree = parse_json_tree(text);
    if (!tree) return tree.error().to_string();
    Entry entry;
    if (auto error = read_entry(*tree, "", entry)) return error->to_string();
    if (out) *out = entry;
    return "";
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
    Entry a, b;
    EXPECT_EQ(read_text(R"({"id":"x","extra":{"deep":[1,2]},"enabled":true,"count":-3,
                           "limits":{"mode":"m","low":null,"high":10,"tagPos":1}})", &a), "");
    EXPECT_EQ(a.id, "x");
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.count, -3);
    EXPECT_EQ(a.limits.mode, "m");
    EXPECT_FALSE(a.limits.low);
    EXPECT_EQ(a.limits.high, 10.0);

    EXPECT_EQ(read_text(R"(["x", true, -3, ["m", null, 10]])", &b), "");
    EXPECT_EQ(b.id, a.id);
    EXPECT_EQ(b.limits.high, a.limits.high);
    EXPECT_FALSE(b.limits.low);

    Entry c;
    EXPECT_EQ(read_text(R"({"id":"y","enabled":false,"count":0,"limits":{"mode":"","low":2.5}})", &c), "")
        << "optional members may be missing";
    EXPECT_EQ(c.limits.low, 2.5);
    EXPECT_FALSE(c.limits.high);
}

TEST(JsonRecord, ErrorTexts) {
    struct Case {
        const char* label;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"missing field", R"({"id":"x","enabled":true,"count":1})", "missing field `limits` at line 1 column 35"},
        {"missing nested field", R"({"id":"x","enabled":true,"count":1,"limits":{"low":1}})",
         "limits: missing field `mode` at line 1 column 53"},
        {"duplicate field", R"({"id":"x","id":"y"})", "duplicate field `id` at line 1 column 14"},
        {"unknown fields may repeat", R"({"z":1,"z":2,"id":"x","enabled":true,"count":1,"limits":["m",1,2]})", ""},
        {"number for a string", R"({"id":5})", "id: invalid type: integer `5`, expected a string at line 1 column 8"},
        {"null for a string", R"({"id":null})", "id: invalid type: null, expected a string at line 1 column 10"},
        {"string for a bool", R"({"id":"x","enabled":"yes"})",
         "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 25"},
        {"float for an integer", R"({"id":"x","enabled":true,"count":1.5})",
         "count: invalid type: floating point `1.5`, expected i64 at line 1 column 37"},
        {"integer too large", R"({"id":"x","enabled":true,"count":9223372036854775808})",
         "count: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 53"},
        {"string for a float", R"({"id":"x","enabled":true,"count":1,"limits":{"mode":"m","low":"1"}})",
         "limits.low: invalid type: string \"1\", expected f64 at line 1 column 65"},
        {"record as a string", R"("x")", "invalid type: string \"x\", expected struct Entry at line 1 column 3"},
        {"record as a number", R"(7)", "invalid type: integer `7`, expected struct Entry at line 1 column 1"},
        {"nested record as a map is fine but as a bool not",
         R"({"id":"x","enabled":true,"count":1,"limits":false})",
         "limits: invalid type: boolean `false`, expected struct Limits at line 1 column 49"},
        {"short array", R"(["x", true, 1])", "invalid length 3, expected struct Entry with 4 elements at line 1 column 14"},
        {"short nested array", R"(["x", true, 1, ["m", null]])",
         "[3]: invalid length 2, expected struct Limits with 3 elements at line 1 column 26"},
        {"long array", R"(["x", true, 1, ["m", null, null], 5])", "trailing characters at line 1 column 36"},
        {"array element of the wrong type", R"([1, true, 1, ["m", null, null]])",
         "[0]: invalid type: integer `1`, expected a string at line 1 column 3"},
        {"errors come in document order", R"({"count":"c","id":5})",
         "count: invalid type: string \"c\", expected i64 at line 1 column 12"},
        {"string with escapes in the error", R"({"id":"x","enabled":"a\"b\n"})",
         "enabled: invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 28"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text(c.text), c.error) << c.label;
}

TEST(JsonRecord, ErrorKindsSeparateShapeFromSyntax) {
    Entry entry;
    const auto shape = parse_json_tree(R"({"id":"x"})");
    ASSERT_TRUE(shape);
    const auto missing = read_entry(*shape, "", entry);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, JsonError::Kind::data);
    const auto longer = parse_json_tree(R"(["x", true, 1, ["m", null, null], 5])");
    ASSERT_TRUE(longer);
    const auto trailing = read_entry(*longer, "", entry);
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->kind, JsonError::Kind::syntax);
}

TEST(JsonRecord, Sequences) {
    const auto tree = parse_json_tree(R"([{"mode":"a"}, {"mode":"b"}, {"mode":3}])");
    ASSERT_TRUE(tree);
    std::vector<Limits> list;
    const auto error = read_sequence(*tree, "", [&list](const JsonNode& v, const std::string& p) {
        Limits l;
        auto e = read_limits(v, p, l);
        if (!e) list.push_back(l);
        return e;
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "[2].mode: invalid type: integer `3`, expected a string at line 1 column 39");
    EXPECT_EQ(list.size(), 2u);

    const auto object = parse_json_tree("{}");
    ASSERT_TRUE(object);
    const auto not_array = read_sequence(*object, "", [](const JsonNode&, const std::string&) { return std::nullopt; });
    ASSERT_TRUE(not_array);
    EXPECT_EQ(not_array->message, "invalid type: map, expected a sequence");
}

TEST(JsonRecord, DescribesValues) {
    const auto tree = parse_json_tree(R"([null, true, -1, 18446744073709551615, 1.0, 1e20, 0.5, "ż", [], {}])");
    ASSERT_TRUE(tree);
    const char* expected[] = {"null",          "boolean `true`",  "integer `-1`", "integer `18446744073709551615`",
                              "floating point `1.0`", "floating point `100000000000000000000.0`",
                              "floating point `0.5`", "string \"ż\"", "sequence", "map"};
    ASSERT_EQ(tree->elements.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(describe_unexpected(tree->elements[i]), expected[i]) << i;
    }
}

}  // namespace
}  // namespace quorvane::util
