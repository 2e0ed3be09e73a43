/*
 * Exercises the config value helpers: bool settings with a fallback, signed and unsigned integers,
 * floats, environment-over-ini lookup, environment name cleanup, email filtering and the capped
 * seconds-to-duration conversion. Most tests run a table of inputs through one helper and compare
 * the optional or expected result. A failed parse shows up as an empty optional, or as an error
 * for bools.
 */
#include "config/value_parsing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quorvane::config;

// An absent value yields the fallback. A present value is trimmed, including U+00A0 and U+3000,
// and matched case-insensitively. Anything unrecognized fails even when a fallback exists,
// including empty or blank text and "o n" with an inner space.
TEST(ValueParsing, Bools) {
    struct Case {
        std::optional<std::string> value;
        bool fallback;
        // An empty expected means the parser must return an error rather than a bool.
        std::optional<bool> expected;  // none: fails
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, true},   {std::nullopt, false, false}, {"on", false, true},   {"YES", false, true},
        {"On", false, true},          {"1", false, true},           {" true ", false, true}, {"Off", true, false},
        {"0", true, false},           {"no", true, false},          {"FALSE", true, false}, {"\u00a0off\u3000", true, false},
        {"maybe", true, std::nullopt}, {"", true, std::nullopt},    {"  ", false, std::nullopt}, {"2", true, std::nullopt},
        {"o n", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // Failures are labelled with the raw input, or with "<absent>" when the value is unset.
        SCOPED_TRACE(c.value.value_or("<absent>"));
        auto r = parse_bool_setting(c.value, c.fallback);
        if (c.expected) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.has_value());
            // Every failing case has a value, so dereferencing it here is defined. The expected
            // message embeds that value untrimmed.
            EXPECT_EQ(r.error(),
                      ConfigError::invalid_value(
                          "bool", "Wartość '" + *c.value + "' nie jest poprawnym bool (użyj on/off)"));
        }
    }
}

// One leading sign and surrounding spaces are accepted. One past INT64_MAX fails rather than
// wrapping. The unsigned parsers accept "+" but reject any minus sign, even "-0".
TEST(ValueParsing, Integers) {
    EXPECT_EQ(parse_i64_setting("+7"), 7);
    EXPECT_EQ(parse_i64_setting(" -5 "), -5);
    EXPECT_EQ(parse_i64_setting("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_i64_setting("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_i64_setting("9223372036854775808"), std::nullopt);
    // Bare signs, decimals, exponents, hex prefixes, inner spaces and doubled signs are all
    // rejected.
    for (const char* bad : {"abc", "", "+", "-", "1.0", "1e3", "0x10", "1 2", "--1", "+-1"}) {
        EXPECT_EQ(parse_i64_setting(bad), std::nullopt) << bad;
    }

    EXPECT_EQ(parse_u16_setting("+8080"), 8080);
    EXPECT_EQ(parse_u16_setting("0"), 0);
    EXPECT_EQ(parse_u16_setting("65535"), 65535);
    EXPECT_EQ(parse_u16_setting("65536"), std::nullopt);
    EXPECT_EQ(parse_u16_setting("-1"), std::nullopt);
    EXPECT_EQ(parse_u16_setting("-0"), std::nullopt);

    EXPECT_EQ(parse_u32_setting("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u32_setting("4294967296"), std::nullopt);
    EXPECT_EQ(parse_u32_setting("-1"), std::nullopt);
}

// Digits may be omitted on either side of the point, and exponents and infinity spellings in any
// case are allowed. NaN is checked with isnan because NaN never compares equal.
TEST(ValueParsing, Floats) {
    EXPECT_EQ(parse_f64_setting("0.2"), 0.2);
    EXPECT_EQ(parse_f64_setting(" +1.5e1 "), 15.0);
    EXPECT_EQ(parse_f64_setting(".5"), 0.5);
    EXPECT_EQ(parse_f64_setting("1."), 1.0);
    EXPECT_EQ(parse_f64_setting("-3"), -3.0);
    EXPECT_EQ(parse_f64_setting("INF"), INFINITY);
    EXPECT_EQ(parse_f64_setting("-Infinity"), -INFINITY);
    auto nan = parse_f64_setting("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    // A comma decimal separator, hex, a dangling exponent, a NaN payload, a second dot and a
    // leading exponent all fail.
    for (const char* bad : {"1,5", "abc", "", "0x10", "1e", "nan(1)", "1.2.3", "e5"}) {
        EXPECT_EQ(parse_f64_setting(bad), std::nullopt) << bad;
    }
}

// The order is first variable, then second, then the ini value, each trimmed. An empty, blank or
// invalid UTF-8 value is skipped in favor of the next source.
TEST(ValueParsing, EnvOrIni) {
    std::map<std::string, std::string> env;
    // The lambda captures env by reference, so the per-case clear and inserts below are what it
    // sees.
    quorvane::platform::EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    struct Case {
        const char* label;
        std::optional<std::string> first;
        std::optional<std::string> second;
        std::optional<std::string> file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"first wins, trimmed", " q ", "b", "f", "q"},
        {"first unset", std::nullopt, " b ", "f", "b"},
        {"first only spaces", "   ", "b", "f", "b"},
        {"first empty", "", "b", "f", "b"},
        {"first invalid UTF-8", "q\xff", "b", "f", "b"},
        {"both skipped: file trimmed", "\t", std::nullopt, "  f  ", "f"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, ""},
        {"file empty", std::nullopt, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clearing prevents variables set by an earlier case from leaking into later ones.
        env.clear();
        if (c.first) env["QUORVANE_X"] = *c.first;
        if (c.second) env["BRIMLOW_X"] = *c.second;
        EXPECT_EQ(env_or_ini(lookup, "QUORVANE_X", "BRIMLOW_X", c.file), c.expected);
    }
}

// Non-ASCII letters and digits are kept. Separators such as '-', ' ' and '.' become '_'. The
// three-byte em dash yields a single '_', so replacement works per character, not per byte.
TEST(ValueParsing, EnvNamePart) {
    EXPECT_EQ(env_name_part("anna-maria"), "anna_maria");
    EXPECT_EQ(env_name_part("bob"), "bob");
    EXPECT_EQ(env_name_part(""), "");
    EXPECT_EQ(env_name_part("a b.c"), "a_b_c");
    EXPECT_EQ(env_name_part("\xC5\xBC" "ab\xC4\x99" "2"), "\xC5\xBC" "ab\xC4\x99" "2");  // Polish letters stay
    EXPECT_EQ(env_name_part("x\xE2\x80\x94y"), "x_y");                                    // one '_' per character
}

// "a@b" is kept while "ab", which has no '@', is dropped. The fallback address is checked only for
// an '@' and 18 bytes, not for its exact text.
TEST(ValueParsing, Emails) {
    EXPECT_EQ(keep_if_email(std::string("a@b")), "a@b");
    EXPECT_EQ(keep_if_email(std::string("ab")), std::nullopt);
    EXPECT_EQ(keep_if_email(std::nullopt), std::nullopt);
    const std::string fallback = default_fallback_email();
    EXPECT_NE(fallback.find('@'), std::string::npos);
    EXPECT_EQ(fallback.size(), 18u);
}

// Fractions convert exactly at millisecond scale, for example 2.5 becomes 2500 ms. Anything at or
// above 1,000,000 seconds clamps there, including 1e30, infinity and 2^64.
TEST(ValueParsing, DurationsAreCapped) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(seconds_to_duration(0.1), std::chrono::milliseconds(100));
    EXPECT_EQ(seconds_to_duration(2.5), std::chrono::milliseconds(2500));
    EXPECT_EQ(seconds_to_duration(1e6), std::chrono::seconds(1000000));
    EXPECT_EQ(seconds_to_duration(1e30), std::chrono::seconds(1000000));
    EXPECT_EQ(seconds_to_duration(INFINITY), std::chrono::seconds(1000000));
    EXPECT_EQ(seconds_to_duration(std::pow(2.0, 64)), std::chrono::seconds(1000000));
}

}  // namespace
